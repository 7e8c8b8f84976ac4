#pragma once
// The WaveLet2D kernels: forward and inverse steps of blocks of lines, and
// the passes over a grid.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
#include <cstddef>
#include <cstdint>

#include "transforms/LaneLineSets.hpp"
#include "transforms/LaneVectors.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

// In 0-based terms, the forward step of a line of length n (power of two)
// gives low[j] = sum over k = 1 .. 12 of LowPass[k] * x[(2j + k - 5) mod n]
// and high[j] the same with HighPass, each sum starting from 0.0 and taking
// its terms in the order of k. The inverse gives each sample s the terms
// LowPass[k] * low[j] and HighPass[k] * high[j] for 2j + k - 5 = s (mod n),
// in the order of j (and k), low-pass term first, also from 0.0. Away from
// the line ends (samples 6 .. n - 5) j runs over m - 3 .. m + 2 for s = 2m or
// 2m + 1, with k = 11, 9, .. 1 for even s and k = 12, 10, .. 2 for odd s;
// near the ends the order of j wraps around, and those samples take their
// terms from the caller's table.
//
// Adding a term whose coefficient is +0.0 or -0.0 never changes such a sum:
// the product is a zero, and a sum that starts at +0.0 is never -0.0 (in
// round-to-nearest, x + y is -0.0 only when both are -0.0), while s + 0.0
// and s + -0.0 are s for every other s, +0.0 and NaN included. So a level
// whose high-pass band is all zeros in every lane may leave out its
// high-pass terms, and a block of lines that are all +0.0 stays as it is.

// Independent lines of work the kernels interleave: eight sums of kW lanes.
constexpr std::size_t kPairs = kV >= 4 ? 1 : 4 / kV;

// P forward outputs j .. j + P - 1 away from the line ends: sources
// x[(2 (j + p) - 4 + k) * kLanes], x pointing at element 2j - 4.
template <std::size_t P>
inline void WaveletForwardInterior(const double* x, double* low, std::size_t lowStride, double* high,
                                   std::size_t highStride, const Vd* lowTap, const Vd* highTap) {
    Vd lo[P][kV], hi[P][kV];
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) lo[p][q] = hi[p][q] = Zero();
    }
    for (std::size_t k = 0; k < 12; ++k) {
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t q = 0; q < kV; ++q) {
                const Vd v = Load(x + (2 * p + k) * kLanes + q * kW);
                lo[p][q] = Add(lo[p][q], Mul(lowTap[k], v));
                hi[p][q] = Add(hi[p][q], Mul(highTap[k], v));
            }
        }
    }
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) {
            Store(low + p * lowStride + q * kW, lo[p][q]);
            Store(high + p * highStride + q * kW, hi[p][q]);
        }
    }
}

// A forward output near the line ends, whose sources wrap around.
inline void WaveletForwardWrapped(const double* in, std::size_t n, std::size_t j, double* low, double* high,
                                  const Vd* lowTap, const Vd* highTap) {
    const double* source[12];
    for (std::size_t k = 0; k < 12; ++k) source[k] = in + ((2 * j + k + 1 + 2 * n - 5) & (n - 1)) * kLanes;
    for (std::size_t q = 0; q < kV; ++q) {
        Vd lo = Zero(), hi = Zero();
        for (std::size_t k = 0; k < 12; ++k) {
            const Vd v = Load(source[k] + q * kW);
            lo = Add(lo, Mul(lowTap[k], v));
            hi = Add(hi, Mul(highTap[k], v));
        }
        Store(low + q * kW, lo);
        Store(high + q * kW, hi);
    }
}

// One forward level of length n >= 4 of a block at `in` (element stride
// kLanes): low-pass values to low[j * lowStride], high-pass values to
// high[j * highStride].
inline void WaveletForwardLevel(const double* in, std::size_t n, double* low, std::size_t lowStride, double* high,
                                std::size_t highStride, const double* taps) {
    const std::size_t h = n / 2;
    Vd lowTap[12], highTap[12];
    for (std::size_t k = 0; k < 12; ++k) {
        lowTap[k] = Splat(taps[1 + k]);
        highTap[k] = Splat(taps[14 + k]);
    }
    // Sources 2j - 4 .. 2j + 7 lie inside the line for j = 2 .. h - 4.
    const std::size_t interiorEnd = h >= 6 ? h - 3 : 2;
    std::size_t j = 0;
    for (; j < 2 && j < h; ++j) {
        WaveletForwardWrapped(in, n, j, low + j * lowStride, high + j * highStride, lowTap, highTap);
    }
    for (; j + kPairs <= interiorEnd; j += kPairs) {
        WaveletForwardInterior<kPairs>(in + (2 * j - 4) * kLanes, low + j * lowStride, lowStride, high + j * highStride,
                                       highStride, lowTap, highTap);
    }
    for (; j < interiorEnd; ++j) {
        WaveletForwardInterior<1>(in + (2 * j - 4) * kLanes, low + j * lowStride, lowStride, high + j * highStride,
                                  highStride, lowTap, highTap);
    }
    for (; j < h; ++j) {
        WaveletForwardWrapped(in, n, j, low + j * lowStride, high + j * highStride, lowTap, highTap);
    }
}

// Inverse samples s .. s + G - 1 from their terms in the table (G sums side
// by side, so that their additions overlap).
template <std::size_t G>
inline void WaveletInverseFromTable(const double* low, const double* high, std::size_t h, double* out,
                                    std::size_t outStride, std::size_t s, const double* taps,
                                    const WaveletTerm* terms) {
    Vd sum[G][kV];
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t q = 0; q < kV; ++q) sum[g][q] = Zero();
    }
    const WaveletTerm* t = terms + s * kWaveletTermsPerSample;
    for (std::size_t e = 0; e < kWaveletTermsPerSample; ++e) {
        for (std::size_t g = 0; g < G; ++g) {
            const WaveletTerm term = t[g * kWaveletTermsPerSample + e];
            const std::size_t j = term.source;
            const double* src = j <= h ? low + (j - 1) * kLanes : high + (j - h - 1) * kLanes;
            const Vd w = Splat(taps[term.tap]);
            for (std::size_t q = 0; q < kV; ++q) sum[g][q] = Add(sum[g][q], Mul(w, Load(src + q * kW)));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t q = 0; q < kV; ++q) Store(out + (s + g) * outStride + q * kW, sum[g][q]);
    }
}

// Samples [begin, end) from the table, two at a time.
inline void WaveletInverseRangeFromTable(const double* low, const double* high, std::size_t h, double* out,
                                         std::size_t outStride, std::size_t begin, std::size_t end, const double* taps,
                                         const WaveletTerm* terms) {
    std::size_t s = begin;
    for (; s + 2 <= end; s += 2) WaveletInverseFromTable<2>(low, high, h, out, outStride, s, taps, terms);
    if (s < end) WaveletInverseFromTable<1>(low, high, h, out, outStride, s, taps, terms);
}

// The inverse samples 2m, 2m + 1 for P pairs m .. m + P - 1 away from the line
// ends; lo and hi point at the coefficients m - 3, even at sample 2m. The
// taps: tap[0 .. 5] low-pass even, [6 .. 11] high-pass even, [12 .. 17]
// low-pass odd, [18 .. 23] high-pass odd, for the coefficients in order.
template <std::size_t P, bool HighPassZero>
inline void WaveletInversePairs(const double* lo, const double* hi, double* even, std::size_t outStride,
                                const Vd* tap) {
    Vd e[P][kV], o[P][kV];
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) e[p][q] = o[p][q] = Zero();
    }
    for (std::size_t t = 0; t < 6; ++t) {
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t q = 0; q < kV; ++q) {
                const Vd a = Load(lo + (p + t) * kLanes + q * kW);
                if constexpr (HighPassZero) {
                    e[p][q] = Add(e[p][q], Mul(tap[t], a));
                    o[p][q] = Add(o[p][q], Mul(tap[12 + t], a));
                } else {
                    const Vd b = Load(hi + (p + t) * kLanes + q * kW);
                    e[p][q] = Add(e[p][q], Mul(tap[t], a));
                    e[p][q] = Add(e[p][q], Mul(tap[6 + t], b));
                    o[p][q] = Add(o[p][q], Mul(tap[12 + t], a));
                    o[p][q] = Add(o[p][q], Mul(tap[18 + t], b));
                }
            }
        }
    }
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) {
            Store(even + 2 * p * outStride + q * kW, e[p][q]);
            Store(even + (2 * p + 1) * outStride + q * kW, o[p][q]);
        }
    }
}

// One inverse level of length n >= 4: low-pass coefficients at `low`,
// high-pass ones at `high` (element stride kLanes), samples to
// out[s * outStride]. `terms`: the table for this length.
template <bool HighPassZero>
void WaveletInverseLevel(const double* low, const double* high, double* out, std::size_t outStride, std::size_t n,
                         const double* taps, const WaveletTerm* terms) {
    const std::size_t h = n / 2;
    if (n < 16) {
        WaveletInverseRangeFromTable(low, high, h, out, outStride, 0, n, taps, terms);
        return;
    }
    WaveletInverseRangeFromTable(low, high, h, out, outStride, 0, 6, taps, terms);
    Vd tap[24];
    for (std::size_t t = 0; t < 6; ++t) {
        tap[t] = Splat(taps[11 - 2 * t]);
        tap[6 + t] = Splat(taps[13 + 11 - 2 * t]);
        tap[12 + t] = Splat(taps[12 - 2 * t]);
        tap[18 + t] = Splat(taps[13 + 12 - 2 * t]);
    }
    // Sample pairs 2m, 2m + 1 for m = 3 .. h - 3 share their coefficients;
    // kPairs pairs at a time, so that enough independent sums are in flight.
    std::size_t m = 3;
    for (; m + kPairs + 2 <= h; m += kPairs) {
        WaveletInversePairs<kPairs, HighPassZero>(low + (m - 3) * kLanes, high + (m - 3) * kLanes,
                                                  out + 2 * m * outStride, outStride, tap);
    }
    for (; m + 3 <= h; ++m) {
        WaveletInversePairs<1, HighPassZero>(low + (m - 3) * kLanes, high + (m - 3) * kLanes, out + 2 * m * outStride,
                                             outStride, tap);
    }
    WaveletInverseRangeFromTable(low, high, h, out, outStride, n - 4, n, taps, terms);
}

// All forward levels of a block line set of length n >= 4 at `in`; the
// results go to out[i * outStride]. `ping` and `pong` hold n / 2 elements.
inline void WaveletForwardBlock(const double* in, double* ping, double* pong, double* out, std::size_t outStride,
                                std::size_t n, const double* taps) {
    const double* cur = in;
    double* spare[2] = {ping, pong};
    int next = 0;
    for (std::size_t len = n; len >= 4; len >>= 1) {
        double* high = out + (len / 2) * outStride;
        if (len == 4) {
            WaveletForwardLevel(cur, len, out, outStride, high, outStride, taps);
        } else {
            double* low = spare[next];
            next ^= 1;
            WaveletForwardLevel(cur, len, low, kLanes, high, outStride, taps);
            cur = low;
        }
    }
}

// All inverse levels: `in` holds the coefficients (element stride kLanes),
// the samples go to out[i * outStride].
inline void WaveletInverseBlock(const double* in, double* ping, double* pong, double* out, std::size_t outStride,
                                std::size_t n, const double* taps, const WaveletTerm* terms, const BandBits& bits) {
    const double* low = in;
    double* spare[2] = {ping, pong};
    int next = 0;
    std::size_t band = 2;
    for (std::size_t len = 4; len <= n; len <<= 1, ++band) {
        const bool last = len == n;
        double* dst = last ? out : spare[next];
        next ^= 1;
        const std::size_t stride = last ? outStride : kLanes;
        const double* high = in + (len / 2) * kLanes;
        const WaveletTerm* t = terms + kWaveletTermsPerSample * (len - 4);
        if (len >= 8 && bits.BandZero(band)) {
            WaveletInverseLevel<true>(low, high, dst, stride, len, taps, t);
        } else {
            WaveletInverseLevel<false>(low, high, dst, stride, len, taps, t);
        }
        low = dst;
    }
}

// The work areas of one pass over lines of length n.
struct WaveletWork {
    double* in;
    double* ping;
    double* pong;
    double* out;
    explicit WaveletWork(double* work, std::size_t n)
        : in(work), ping(work + n * kLanes), pong(ping + (n / 2 + 1) * kLanes), out(pong + (n / 2 + 1) * kLanes) {}
};

// `source`, when given, is read in place of the grid (same layout) and the
// grid receives every line, zero lines included.
template <bool Forward>
void WaveletPass(const WaveletGrid& job, bool alongColumns, const double* source = nullptr) {
    const std::size_t n = alongColumns ? job.rows : job.cols;
    const std::size_t lines = alongColumns ? job.cols : job.rows;
    if (n < 4) {
        // Lines this short pass through unchanged.
        if (source != nullptr) {
            for (std::size_t i = 0; i < job.rows * job.cols; ++i) job.grid[i] = source[i];
        }
        return;
    }
    const WaveletWork w(job.work, n);
    ForEachLineSet(job.grid, job.cols, alongColumns, lines, [&](const LineSet& set) {
        BandBits bits;
        if (source != nullptr) {
            LineSet from = set;
            from.grid = const_cast<double*>(source);  // only read through
            if (set.whole) from.first = from.grid + (set.first - set.grid);
            from.ToBlock(n, w.in, bits);
        } else {
            set.ToBlock(n, w.in, bits);
        }
        if (bits.AllPositiveZero()) {
            // +0.0 lines transform to themselves.
            if (source != nullptr) set.FromBlock(w.in, n);
            return;
        }
        // Columns of a whole strip go straight to the grid rows.
        const bool direct = set.whole && alongColumns;
        double* out = direct ? set.first : w.out;
        const std::size_t outStride = direct ? job.cols : kLanes;
        if constexpr (Forward) {
            WaveletForwardBlock(w.in, w.ping, w.pong, out, outStride, n, job.taps);
        } else {
            WaveletInverseBlock(w.in, w.ping, w.pong, out, outStride, n, job.taps, job.inverseTerms, bits);
        }
        if (!direct) set.FromBlock(w.out, n);
    });
}

void WaveletForward(const WaveletGrid& job) {
    WaveletPass<true>(job, false);
    WaveletPass<true>(job, true);
}

void WaveletInverse(const WaveletGrid& job) {
    WaveletPass<false>(job, false, job.source);
    WaveletPass<false>(job, true);
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
