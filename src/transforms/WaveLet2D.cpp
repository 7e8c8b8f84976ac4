#include "transforms/WaveLet2D.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <new>

#include "base/Allocation.hpp"
#include "transforms/LinePasses.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

constexpr double kLowPassTaps[12] = {0.0163873,  -0.0414649, -0.0673726, 0.38611,    0.812724,    0.417005,
                                     -0.0764886, -0.0594344, 0.0236802,  0.00561143, -0.00182321, -0.000720549};

// Sort key with the order of ByModulo for every number; a NaN (which has no
// magnitude) sorts last, so the comparison stays a strict weak order.
double SortMagnitude(double value) {
    const double magnitude = value > 0 ? value : -value;
    return std::isnan(magnitude) ? -1.0 : magnitude;
}

}  // namespace

WaveLet2D::WaveLet2D(double* a, std::uint32_t NumRow, std::uint32_t NumColumn, [[maybe_unused]] double err,
                     double* ptrTmp1, double* ptrTmp2)
    : Grid(a),
      MinStepLength(4),
      NumElem(static_cast<std::int32_t>(NumRow * NumColumn)),
      NumRow(NumRow),
      NumColumn(NumColumn),
      LineBuf(ptrTmp1),
      StepBuf(ptrTmp2),
      LowPass{},
      HighPass{},
      FilterLength(12),
      LowOffset(-(12 >> 1)),
      HighOffset(-(12 >> 1)) {
    std::copy(std::begin(kLowPassTaps), std::end(kLowPassTaps), LowPass + 1);
    double sign = -1.0;
    for (int k = 1; k <= FilterLength; ++k) {
        HighPass[13 - k] = sign * LowPass[k];
        sign = -sign;
    }
    try {
        const std::size_t longest = std::max(NumRow, NumColumn);
        const std::size_t blocked = 2 * (longest + 1) * kLanes;
        work_ = AllocateUninitialized<double>(std::max(kernels::WaveletWorkDoubles(longest), blocked) +
                                              kernels::kAlignmentSlack);
        BuildInverseTerms();
        inverseTermsChecked_ = inverseTerms_ && InteriorTermsFollowThePattern();
    } catch (const std::bad_alloc&) {
        work_.reset();
        inverseTerms_.reset();
    }
}

// The inverse step adds the taps times the coefficients into the samples in
// the order j = 1 .. h, k = 1 .. 12, low-pass term before high-pass term.
// Listing, per sample, the terms it receives in that order lets the step sum
// each sample in registers with exactly the same additions. Each sample gets
// 12 terms when the side is a power of two; lines of length n use the 12 * n
// terms from 12 * (n - 4) on.
void WaveLet2D::BuildInverseTerms() {
    const std::uint32_t longest = std::max(NumRow, NumColumn);
    const auto isPowerOfTwo = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!isPowerOfTwo(NumRow) || !isPowerOfTwo(NumColumn) || longest < static_cast<std::uint32_t>(MinStepLength))
        return;
    auto terms =
        AllocateUninitialized<InverseTerm>(static_cast<std::size_t>(kInverseTermsPerSample) * (2 * longest - 4));
    auto filled = AllocateUninitialized<std::uint32_t>(static_cast<std::size_t>(longest) + 1);
    const std::uint32_t lowOffset = static_cast<std::uint32_t>(LowOffset);
    const std::uint32_t highOffset = static_cast<std::uint32_t>(HighOffset);
    for (std::uint32_t n = static_cast<std::uint32_t>(MinStepLength); n <= longest; n <<= 1) {
        InverseTerm* base = terms.get() + static_cast<std::size_t>(kInverseTermsPerSample) * (n - 4);
        const std::uint32_t h = n / 2, m = static_cast<std::uint32_t>(FilterLength) * n, mask = n - 1;
        std::fill(filled.get(), filled.get() + n + 1, 0u);
        const auto add = [&](std::uint32_t sample, InverseTerm term) {
            if (filled[sample] == kInverseTermsPerSample) return;  // cannot happen for these taps
            base[static_cast<std::size_t>(sample - 1) * kInverseTermsPerSample + filled[sample]++] = term;
        };
        for (std::uint32_t j = 1; j <= h; ++j) {
            const std::uint32_t i = 2 * j - 1;
            for (std::uint32_t k = 1; k <= static_cast<std::uint32_t>(FilterLength); ++k) {
                add((mask & (i + m + lowOffset + k)) + 1, InverseTerm{j, k});
                add((mask & (i + m + highOffset + k)) + 1, InverseTerm{j + h, 13 + k});
            }
        }
        for (std::uint32_t sample = 1; sample <= n; ++sample) {
            if (filled[sample] != kInverseTermsPerSample) return;  // keep the plain step
        }
    }
    inverseTerms_ = std::move(terms);
}

// Away from the line ends, sample s = 2m or 2m + 1 of a line of length n
// takes the terms of the coefficients m - 3 .. m + 2 (0-based), low-pass
// before high-pass, with the taps k = 11, 9, .. 1 (even s) or 12, 10, .. 2
// (odd s): samples 6 .. n - 5 of lines of at least 16.
bool WaveLet2D::InteriorTermsFollowThePattern() const {
    const std::uint32_t longest = std::max(NumRow, NumColumn);
    for (std::uint32_t n = 16; n <= longest; n <<= 1) {
        const InverseTerm* base = inverseTerms_.get() + static_cast<std::size_t>(kInverseTermsPerSample) * (n - 4);
        const std::uint32_t h = n / 2;
        for (std::uint32_t s = 6; s + 4 < n; ++s) {
            const std::uint32_t m = s / 2;
            const InverseTerm* t = base + static_cast<std::size_t>(s) * kInverseTermsPerSample;
            for (std::uint32_t e = 0; e < 6; ++e) {
                const std::uint32_t k = (s % 2 == 0 ? 11 : 12) - 2 * e;
                const std::uint32_t j = m - 3 + e + 1;
                if (t[2 * e].source != j || t[2 * e].tap != k) return false;
                if (t[2 * e + 1].source != j + h || t[2 * e + 1].tap != 13 + k) return false;
            }
        }
    }
    return true;
}

bool WaveLet2D::UsesLaneKernels(std::int32_t dir) const {
    const auto isPowerOfTwo = [](std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (FilterLength != 12 || LowOffset != -6 || HighOffset != -6 || MinStepLength != 4) return false;
    if (!isPowerOfTwo(NumRow) || !isPowerOfTwo(NumColumn)) return false;
    return dir >= 0 || inverseTermsChecked_;
}

void WaveLet2D::Analysis2D(double* arr, bool useSort) {
    Transform_2D(1, arr);
    if (useSort) Sort();
}

void WaveLet2D::Synthesis2D(double* arr) { Transform_2D(-1, arr); }

void WaveLet2D::Synthesis2D(const double* coefficients, double* arr) {
    if (work_ && UsesLaneKernels(-1)) {
        // The row pass reads the coefficients, so they need no copy first.
        RunLaneKernels(-1, arr, coefficients);
        return;
    }
    std::copy_n(coefficients, static_cast<std::size_t>(NumRow) * NumColumn, arr);
    Transform_2D(-1, arr);
}

void WaveLet2D::RunLaneKernels(std::int32_t dir, double* arr, const double* source) const {
    double taps26[26];
    std::copy(LowPass, LowPass + 13, taps26);
    std::copy(HighPass, HighPass + 13, taps26 + 13);
    const kernels::WaveletGrid job{
        arr, NumRow, NumColumn, taps26, inverseTerms_.get(), kernels::AlignToCacheLine(work_.get()), source};
    const kernels::TransformKernels& k = kernels::ActiveKernels();
    (dir >= 0 ? k.waveletForward : k.waveletInverse)(job);
}

void WaveLet2D::Transform_2D(std::int32_t dir, double* arr) {
    if (work_ && UsesLaneKernels(dir)) {
        RunLaneKernels(dir, arr, nullptr);
    } else if (work_) {
        // The plain blocked steps: a line block and a step block.
        double* line = work_.get();
        double* step = line + (static_cast<std::size_t>(std::max(NumRow, NumColumn)) + 1) * kLanes;
        TransformGrid<kLanes>(dir, arr, line, step);
    } else {
        TransformGrid<1>(dir, arr, LineBuf, StepBuf);
    }
}

void WaveLet2D::OneStepTransform_1D(double* arr, std::uint32_t NumDataElem, std::int32_t dir) {
    Step<1>(arr, StepBuf, NumDataElem, dir);
}

// Lines are indexed from 1 and lane-interleaved: element i of lane l is
// arr[i * L + l]. The taps wrap around the line ends (n is a power of two);
// the unsigned sums stay non-negative by the added FilterLength * n.
template <int L>
void WaveLet2D::Step(double* arr, double* step, std::uint32_t n, std::int32_t dir) const {
    if (n < static_cast<std::uint32_t>(MinStepLength)) return;
    const std::uint32_t h = n / 2;
    const std::uint32_t m = static_cast<std::uint32_t>(FilterLength) * n;
    const std::uint32_t mask = n - 1;
    const std::uint32_t lowOffset = static_cast<std::uint32_t>(LowOffset);
    const std::uint32_t highOffset = static_cast<std::uint32_t>(HighOffset);
    const int taps = FilterLength;
    std::fill(step, step + (static_cast<std::size_t>(n) + 1) * L, 0.0);
    if (dir >= 0) {
        for (std::uint32_t j = 1; j <= h; ++j) {
            const std::uint32_t i = 2 * j - 1;
            // The sums start from the cleared entries (0.0) and stay in
            // registers until all taps are in.
            double low[L], high[L];
            for (int l = 0; l < L; ++l) low[l] = high[l] = 0.0;
            for (int k = 1; k <= taps; ++k) {
                const std::uint32_t p = mask & (i + m + lowOffset + static_cast<std::uint32_t>(k));
                const std::uint32_t q = mask & (i + m + highOffset + static_cast<std::uint32_t>(k));
                const double* xp = arr + static_cast<std::size_t>(p + 1) * L;
                const double* xq = arr + static_cast<std::size_t>(q + 1) * L;
                for (int l = 0; l < L; ++l) {
                    low[l] = low[l] + LowPass[k] * xp[l];
                    high[l] = high[l] + HighPass[k] * xq[l];
                }
            }
            std::copy(low, low + L, step + static_cast<std::size_t>(j) * L);
            std::copy(high, high + L, step + static_cast<std::size_t>(j + h) * L);
        }
    } else if (inverseTerms_) {
        // Low-pass taps at 1 .. 12, high-pass taps at 14 .. 25.
        double taps26[26];
        std::copy(LowPass, LowPass + 13, taps26);
        std::copy(HighPass, HighPass + 13, taps26 + 13);
        const InverseTerm* term = inverseTerms_.get() + static_cast<std::size_t>(kInverseTermsPerSample) * (n - 4);
        for (std::uint32_t sample = 1; sample <= n; ++sample) {
            double sum[L];
            for (int l = 0; l < L; ++l) sum[l] = 0.0;
            for (int e = 0; e < kInverseTermsPerSample; ++e, ++term) {
                const double w = taps26[term->tap];
                const double* src = arr + static_cast<std::size_t>(term->source) * L;
                for (int l = 0; l < L; ++l) sum[l] = sum[l] + w * src[l];
            }
            std::copy(sum, sum + L, step + static_cast<std::size_t>(sample) * L);
        }
    } else {
        for (std::uint32_t j = 1; j <= h; ++j) {
            const std::uint32_t i = 2 * j - 1;
            const double* s = arr + static_cast<std::size_t>(j) * L;
            const double* d = arr + static_cast<std::size_t>(j + h) * L;
            for (int k = 1; k <= taps; ++k) {
                const std::uint32_t p = (mask & (i + m + lowOffset + static_cast<std::uint32_t>(k))) + 1;
                const std::uint32_t q = (mask & (i + m + highOffset + static_cast<std::uint32_t>(k))) + 1;
                double* yp = step + static_cast<std::size_t>(p) * L;
                double* yq = step + static_cast<std::size_t>(q) * L;
                // p and q coincide: the low-pass term goes in first.
                for (int l = 0; l < L; ++l) {
                    yp[l] = yp[l] + LowPass[k] * s[l];
                    yq[l] = yq[l] + HighPass[k] * d[l];
                }
            }
        }
    }
    std::copy(step + L, step + (static_cast<std::size_t>(n) + 1) * L, arr + L);
}

template <int L>
void WaveLet2D::TransformLine(double* line, double* step, std::uint32_t n, std::int32_t dir) const {
    const std::uint32_t shortest = static_cast<std::uint32_t>(MinStepLength);
    if (dir >= 0) {
        for (std::uint32_t len = n; len >= shortest; len >>= 1) Step<L>(line, step, len, dir);
    } else {
        for (std::uint32_t len = shortest; len <= n; len <<= 1) Step<L>(line, step, len, dir);
    }
}

// True when every value of lines 1 .. n of a block is +0.0. Such lines come
// out of either direction as +0.0 exactly: each step's sums start from +0.0
// and add only products of a tap with +0.0, which are +0.0 or -0.0, and
// +0.0 + -0.0 is +0.0. Trials of short stream prefixes are mostly such lines.
template <int L>
static bool AllPositiveZero(const double* a, std::size_t n) {
    for (const double* v = a + L; v != a + (n + 1) * L; ++v) {
        if (std::bit_cast<std::uint64_t>(*v) != 0) return false;
    }
    return true;
}

template <int L>
void WaveLet2D::TransformGrid(std::int32_t dir, double* arr, double* line, double* step) const {
    const auto kernel = [this, dir, step](double* a, double*, std::size_t n) {
        if (!AllPositiveZero<L>(a, n)) TransformLine<L>(a, step, static_cast<std::uint32_t>(n), dir);
        return a;
    };
    TransformLines<L>(arr, NumColumn, LineDirection::Rows, NumRow, NumColumn, line, nullptr, 1, kernel);
    TransformLines<L>(arr, NumColumn, LineDirection::Columns, NumColumn, NumRow, line, nullptr, 1, kernel);
}

void WaveLet2D::Sort() {
    // Every entry is rewritten, the extra last one included, so a repeated
    // Sort lists the same entries as the first.
    Items.assign(static_cast<std::size_t>(NumRow) * NumColumn + 1, Item{});
    std::size_t e = 0;
    for (std::uint32_t r = 0; r < NumRow; ++r) {
        for (std::uint32_t c = 0; c < NumColumn; ++c, ++e) Items[e] = Item{Grid[e], r, c};
    }
    std::sort(Items.begin(), Items.end(),
              [](const Item& a, const Item& b) { return SortMagnitude(a.value) > SortMagnitude(b.value); });
}

std::int32_t WaveLet2D::ByModulo(const Item& it1, const Item& it2) {
    const double m1 = it1.value > 0 ? it1.value : -it1.value;
    const double m2 = it2.value > 0 ? it2.value : -it2.value;
    return m1 > m2 ? 1 : 0;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
