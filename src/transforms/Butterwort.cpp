#include "transforms/Butterwort.hpp"

#include <algorithm>
#include <cstddef>

#include "transforms/GridPasses.hpp"
#include "transforms/LinePasses.hpp"

using namespace Velmora::Pontix::WaveletCompressorCore;

namespace {

// Number of terms of the truncated sums that start each recursion.
constexpr std::size_t kBoundaryTerms = 8;
constexpr double kEightNinths = 0.8888888888888888;
constexpr double kThirtyFiveThirds = 11.666666666666666;

// The kernels work on L lane-interleaved lines (element i of lane l at
// v[i * L + l]); every lane sees the same operations in the same order.

// start[l] = v[first] + sum over i = 1 .. m of (-c)^i * v[first + step * (i - 1)]
// with the power built up term by term, as the recursion's response to the
// line mirrored beyond its end.
template <int L>
void MirrorStart(const double* v, double* start, std::size_t first, std::ptrdiff_t step, std::size_t m, double c) {
    for (int l = 0; l < L; ++l) start[l] = v[first * L + l];
    double p = -c;
    for (std::size_t i = 1; i <= m; ++i) {
        const std::size_t at =
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(first) + step * static_cast<std::ptrdiff_t>(i - 1));
        for (int l = 0; l < L; ++l) start[l] = start[l] + p * v[at * L + l];
        p = p * (-c);
    }
}

// Adds a forward recursion held in y and a backward one held in t, then scales the sum. On a line
// of ones both settle at 1 / (1 + g), so the result is about 8g / (1 + g)^2. The three arrays must
// not overlap, and n must be at least 1.
template <int L>
void FilterR2(const double* x, double* y, double* t, std::size_t n) {
    constexpr double g = Butterwort::GAMMA;
    const std::size_t m = std::min(n, kBoundaryTerms);
    MirrorStart<L>(x, y, 0, 1, m, g);
    for (std::size_t i = 1; i < n; ++i) {
        for (int l = 0; l < L; ++l) y[i * L + l] = x[i * L + l] - g * y[(i - 1) * L + l];
    }
    MirrorStart<L>(x, t + (n - 1) * L, n - 1, -1, m, g);
    // Counts down to 0 without letting the unsigned index wrap; for n = 1 the loop does not run.
    // The backward half uses x[i + 1], so the current sample enters only through the forward half.
    for (std::size_t i = n - 1; i-- > 0;) {
        for (int l = 0; l < L; ++l) t[i * L + l] = x[(i + 1) * L + l] - g * t[(i + 1) * L + l];
    }
    const double factor = (4.0 * g) / (1.0 + g);
    for (std::size_t i = 0; i < n * L; ++i) y[i] = factor * (y[i] + t[i]);
}

// Here the forward recursion lags by one sample and the backward one includes the current sample,
// the reverse of FilterR2. y first holds the forward recursion and is then overwritten by the
// result, which works because each element reads only its own old value.
template <int L>
void FilterR3(const double* x, double* y, double* t, std::size_t n) {
    constexpr double a = Butterwort::ALPHA;
    const std::size_t m = std::min(n, kBoundaryTerms);
    MirrorStart<L>(x, y, 0, 1, m, a);
    for (std::size_t i = 1; i < n; ++i) {
        for (int l = 0; l < L; ++l) y[i * L + l] = x[(i - 1) * L + l] - a * y[(i - 1) * L + l];
    }
    MirrorStart<L>(x, t + (n - 1) * L, n - 1, -1, m, a);
    for (std::size_t i = n - 1; i-- > 0;) {
        for (int l = 0; l < L; ++l) t[i * L + l] = x[i * L + l] - a * t[(i + 1) * L + l];
    }
    // The sample after the last one is taken as the last one.
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t next = i + 1 < n ? i + 1 : i;
        for (int l = 0; l < L; ++l) {
            y[i * L + l] = ((((-8.0 * t[i * L + l]) - kEightNinths * y[i * L + l]) + x[next * L + l]) +
                            kThirtyFiveThirds * x[i * L + l]) /
                           6.0;
        }
    }
}

// FilterR3 delayed by one sample and halved, with the first value repeated: a filter result of 2,
// 4, 6 becomes 1, 1, 2.
template <int L>
void Phi3(const double* x, double* y, double* t, std::size_t n) {
    FilterR3<L>(x, y, t, n);
    // Runs downwards so that y[i - 1] is still the unscaled filter value when it is read. For the
    // same reason y[0] is halved last.
    for (std::size_t i = n - 1; i >= 1; --i) {
        for (int l = 0; l < L; ++l) y[i * L + l] = 0.5 * y[(i - 1) * L + l];
    }
    for (int l = 0; l < L; ++l) y[l] = y[l] * 0.5;
}

template <int L>
void Decompose(double* x, double* y, std::size_t len) {
    // The kernel works on pairs, so len should be even: a, b, c, d becomes a, c in the first half
    // of y and b, d in the second.
    const std::size_t h = len / 2;
    for (std::size_t k = 0; k < h; ++k) {
        for (int l = 0; l < L; ++l) {
            y[k * L + l] = x[2 * k * L + l];
            y[(h + k) * L + l] = x[(2 * k + 1) * L + l];
        }
    }
    double* even = y;
    double* odd = y + h * L;
    // All samples now live in y, which frees both halves of x for the filters.
    double* p = x;          // filter output
    double* t = x + h * L;  // filter work line
    FilterR2<L>(even, p, t, h);
    for (std::size_t i = 0; i < h * L; ++i) odd[i] = odd[i] - p[i];
    // Has to use the remainder, not the original odd samples: Reconstruct knows only the remainder
    // when it computes this correction again.
    Phi3<L>(odd, p, t, h);
    for (std::size_t i = 0; i < h * L; ++i) even[i] = even[i] + p[i];
    for (std::size_t i = 0; i < h * L; ++i) {
        even[i] = even[i] * Butterwort::NORM_FACTOR;
        odd[i] = odd[i] / Butterwort::NORM_FACTOR;
    }
}

template <int L>
void Reconstruct(double* x, double* y, std::size_t len) {
    const std::size_t h = len / 2;
    double* even = x;
    double* odd = x + h * L;
    double* p = y;          // filter output
    double* t = y + h * L;  // filter work line
    // Undoes the scaling first, so both filters see the same values as in Decompose, up to
    // rounding.
    for (std::size_t i = 0; i < h * L; ++i) {
        even[i] = even[i] / Butterwort::NORM_FACTOR;
        odd[i] = odd[i] * Butterwort::NORM_FACTOR;
    }
    Phi3<L>(odd, p, t, h);
    for (std::size_t i = 0; i < h * L; ++i) even[i] = even[i] - p[i];
    // Needs the even samples already restored by the line above, since the prediction was made
    // from them.
    FilterR2<L>(even, p, t, h);
    for (std::size_t i = 0; i < h * L; ++i) odd[i] = odd[i] + p[i];
    // Interleaves the halves into y, overwriting the filter output and work line that are no
    // longer needed.
    for (std::size_t k = 0; k < h; ++k) {
        for (int l = 0; l < L; ++l) {
            y[2 * k * L + l] = even[k * L + l];
            y[(2 * k + 1) * L + l] = odd[k * L + l];
        }
    }
}

}  // namespace

void Butterwort::filter_r3(const double* x, double* y, double* t, std::int32_t len) const {
    // Zero and negative lengths do nothing; converted to an unsigned size they would make n - 1
    // wrap or run far out of range.
    if (len >= 1) FilterR3<1>(x, y, t, static_cast<std::size_t>(len));
}

void Butterwort::filter_r2(const double* x, double* y, double* t, std::int32_t len) const {
    if (len >= 1) FilterR2<1>(x, y, t, static_cast<std::size_t>(len));
}

void Butterwort::F2(const double* x, double* y, double* t, std::int32_t len) const { filter_r2(x, y, t, len); }

void Butterwort::PHI3(const double* x, double* y, double* t, std::int32_t len) const {
    if (len >= 1) Phi3<1>(x, y, t, static_cast<std::size_t>(len));
}

void Butterwort::decompose(double* x, double* y, std::int32_t len) const {
    // At least one pair is needed, because the filters require a half length of 1 or more. x is
    // overwritten.
    if (len >= 2) Decompose<1>(x, y, static_cast<std::size_t>(len));
}

void Butterwort::reconstruct(double* x, double* y, std::int32_t len) const {
    if (len >= 2) Reconstruct<1>(x, y, static_cast<std::size_t>(len));
}

std::int32_t Butterwort::Analysis2D(double* grayScale, std::int32_t width, std::int32_t height,
                                    std::int32_t levels) const {
    if (!FitsPyramid(height, width, levels)) return 1;
    LineBlockPair buffers;
    if (!buffers.Allocate(static_cast<std::size_t>(std::max(width, height)))) return 1;
    const std::size_t count = GridSize(height, width);
    SubtractByteLevel(grayScale, count);
    RunPyramidLevels(grayScale, static_cast<std::size_t>(height), static_cast<std::size_t>(width), levels,
                     PyramidOrder::FinestFirst, LineDirection::Rows, buffers.a.get(), buffers.b.get(),
                     [](double* a, double* b, std::size_t n) {
                         Decompose<kLanes>(a, b, n);
                         return b;
                     });
    RoundToWholeValues(grayScale, count);
    return 0;
}

// Rows before columns here too: row and column passes of one level commute.
std::int32_t Butterwort::Synthesis2D(double* grayScale, std::int32_t width, std::int32_t height,
                                     std::int32_t levels) const {
    if (!FitsPyramid(height, width, levels)) return 1;
    LineBlockPair buffers;
    if (!buffers.Allocate(static_cast<std::size_t>(std::max(width, height)))) return 1;
    RunPyramidLevels(grayScale, static_cast<std::size_t>(height), static_cast<std::size_t>(width), levels,
                     PyramidOrder::CoarsestFirst, LineDirection::Rows, buffers.a.get(), buffers.b.get(),
                     [](double* a, double* b, std::size_t n) {
                         Reconstruct<kLanes>(a, b, n);
                         return b;
                     });
    RestoreByteSamples(grayScale, GridSize(height, width));
    return 0;
}
