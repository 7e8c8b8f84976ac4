#pragma once
// The Daub97 kernels: the lifting steps of a line fused into one sweep, and
// the pyramid passes over a grid.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
#include <cstddef>
#include <cstdint>

#include "transforms/Daub97.hpp"
#include "transforms/LaneLineSets.hpp"
#include "transforms/LaneRounding.hpp"
#include "transforms/LaneVectors.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

// The lifting steps of Daub97.cpp fused into one sweep along the line: each
// step needs only its neighbours from the step before, so the sweep runs the
// four steps a few elements apart and every element gets the same
// operations, with the same operands in the same order, as in four passes.
// One sweep does one vector of lanes; the pointers are offset to it.

// The lifting constants of Daub97.hpp in every lane, with the doubled ones
// of the end terms formed as Daub97.cpp forms them.
struct LiftingConstants {
    Vd alpha = Splat(Daub97::ALPHA), twoAlpha = Splat(2 * Daub97::ALPHA);
    Vd beta = Splat(Daub97::BETA), twoBeta = Splat(2 * Daub97::BETA);
    Vd gamma = Splat(Daub97::GAMMA), twoGamma = Splat(2 * Daub97::GAMMA);
    Vd delta = Splat(Daub97::DELTA), twoDelta = Splat(2 * Daub97::DELTA);
    Vd epsilon = Splat(Daub97::EPSILON), minusEpsilon = Splat(-Daub97::EPSILON);
};

// Forward level of a line of n >= 2 (even) samples at x[i * xs]: the
// low-pass values to out[k * os], the high-pass ones to out[(n/2 + k) * os].
// Steps: odd += alpha (left + right), even += beta (right + left), odd +=
// gamma (left + right), even = epsilon (even + delta (right + left)), odd /=
// -epsilon; the last odd and the first even sample take twice the constant
// times their one neighbour.
inline void Daub97AnalysisLine(const double* x, std::size_t xs, double* out, std::size_t os, std::size_t n) {
    const LiftingConstants c;
    const std::size_t half = n / 2;
    double* high = out + half * os;
    if (half == 1) {
        const Vd e0 = Load(x);
        const Vd o1 = Add(Load(x + xs), Mul(c.twoAlpha, e0));
        const Vd e1 = Add(e0, Mul(c.twoBeta, o1));
        const Vd o2 = Add(o1, Mul(c.twoGamma, e1));
        Store(out, Mul(c.epsilon, Add(e1, Mul(c.twoDelta, o2))));
        Store(high, Div(o2, c.minusEpsilon));
        return;
    }
    // Names: eS[k], oS[k] are the even and odd samples 2k, 2k + 1 after step
    // S; "p" marks the one before.
    Vd e0p = Load(x), o0p = Load(x + xs);
    Vd e0 = Load(x + 2 * xs), o0 = Load(x + 3 * xs);
    Vd o1p = Add(o0p, Mul(c.alpha, Add(e0p, e0)));  // o1[0]
    Vd e1p = Add(e0p, Mul(c.twoBeta, o1p));         // e1[0]
    Vd o2p{};                                       // o2[k - 3] once k >= 3
    // Iteration k computes o1[k - 1], e1[k - 1], o2[k - 2], e2[k - 2].
    for (std::size_t k = 2; k < half; ++k) {
        e0p = e0;
        o0p = o0;
        e0 = Load(x + 2 * k * xs);
        o0 = Load(x + (2 * k + 1) * xs);
        const Vd o1 = Add(o0p, Mul(c.alpha, Add(e0p, e0)));
        const Vd e1 = Add(e0p, Mul(c.beta, Add(o1, o1p)));
        const Vd o2 = Add(o1p, Mul(c.gamma, Add(e1p, e1)));
        const Vd e2 = k == 2 ? Mul(c.epsilon, Add(e1p, Mul(c.twoDelta, o2)))
                             : Mul(c.epsilon, Add(e1p, Mul(c.delta, Add(o2, o2p))));
        Store(out + (k - 2) * os, e2);
        Store(high + (k - 2) * os, Div(o2, c.minusEpsilon));
        o1p = o1;
        e1p = e1;
        o2p = o2;
    }
    // o1[half - 1] from its mirror, then the last two outputs.
    const Vd o1 = Add(o0, Mul(c.twoAlpha, e0));
    const Vd e1 = Add(e0, Mul(c.beta, Add(o1, o1p)));
    const Vd o2 = Add(o1p, Mul(c.gamma, Add(e1p, e1)));  // o2[half - 2]
    const Vd e2 = half == 2 ? Mul(c.epsilon, Add(e1p, Mul(c.twoDelta, o2)))
                            : Mul(c.epsilon, Add(e1p, Mul(c.delta, Add(o2, o2p))));
    Store(out + (half - 2) * os, e2);
    Store(high + (half - 2) * os, Div(o2, c.minusEpsilon));
    const Vd o2last = Add(o1, Mul(c.twoGamma, e1));
    Store(out + (half - 1) * os, Mul(c.epsilon, Add(e1, Mul(c.delta, Add(o2last, o2)))));
    Store(high + (half - 1) * os, Div(o2last, c.minusEpsilon));
}

template <bool Restore>
inline void StorePair(double* x, std::size_t xs, Vd even, Vd odd) {
    if constexpr (Restore) {
        even = RestoreByteV(even);
        odd = RestoreByteV(odd);
    }
    Store(x, even);
    Store(x + xs, odd);
}

// Inverse level of a line of n >= 2 (even) values at y[i * ys] (low-pass
// half, then high-pass half): the samples to x[i * xs], with RestoreByteV
// applied when `Restore`. Steps: odd = y * -epsilon, even = even / epsilon -
// delta (right + left), odd -= gamma (left + right), even -= beta (right +
// left), odd -= alpha (left + right).
template <bool Restore>
void Daub97SynthesisLine(const double* y, std::size_t ys, double* x, std::size_t xs, std::size_t n) {
    const LiftingConstants c;
    const std::size_t half = n / 2;
    const double* yh = y + half * ys;
    Vd o0p = Mul(Load(yh), c.minusEpsilon);                       // o0[0]
    Vd e1p = Sub(Div(Load(y), c.epsilon), Mul(c.twoDelta, o0p));  // e1[0]
    if (half == 1) {
        const Vd o1 = Sub(o0p, Mul(c.twoGamma, e1p));
        const Vd e2 = Sub(e1p, Mul(c.twoBeta, o1));
        StorePair<Restore>(x, xs, e2, Sub(o1, Mul(c.twoAlpha, e2)));
        return;
    }
    Vd o0 = Mul(Load(yh + ys), c.minusEpsilon);
    Vd e1 = Sub(Div(Load(y + ys), c.epsilon), Mul(c.delta, Add(o0, o0p)));  // e1[1]
    Vd o1p = Sub(o0p, Mul(c.gamma, Add(e1p, e1)));                          // o1[0]
    Vd e2p = Sub(e1p, Mul(c.twoBeta, o1p));                                 // e2[0]
    // Iteration k computes e1[k], o1[k - 1], e2[k - 1], o2[k - 2].
    for (std::size_t k = 2; k < half; ++k) {
        o0p = o0;
        e1p = e1;
        o0 = Mul(Load(yh + k * ys), c.minusEpsilon);
        e1 = Sub(Div(Load(y + k * ys), c.epsilon), Mul(c.delta, Add(o0, o0p)));
        const Vd o1 = Sub(o0p, Mul(c.gamma, Add(e1p, e1)));
        const Vd e2 = Sub(e1p, Mul(c.beta, Add(o1, o1p)));
        StorePair<Restore>(x + 2 * (k - 2) * xs, xs, e2p, Sub(o1p, Mul(c.alpha, Add(e2p, e2))));
        o1p = o1;
        e2p = e2;
    }
    // o1[half - 1] from its mirror, then the last two pairs.
    const Vd o1 = Sub(o0, Mul(c.twoGamma, e1));
    const Vd e2 = Sub(e1, Mul(c.beta, Add(o1, o1p)));
    StorePair<Restore>(x + 2 * (half - 2) * xs, xs, e2p, Sub(o1p, Mul(c.alpha, Add(e2p, e2))));
    StorePair<Restore>(x + 2 * (half - 1) * xs, xs, e2, Sub(o1, Mul(c.twoAlpha, e2)));
}

// One pass of a pyramid level: `lines` rows (or columns) of the grid of
// length n, 8 at a time.
//
// Synthesis passes lines of zeros, of either sign, by: they come out as
// +0.0 (RestoreByteV of +0.0 with Restore). On zeros every step gives zeros,
// and in round-to-nearest a + b is -0.0 only for -0.0 + -0.0, a - b only for
// -0.0 - +0.0, and c * a has the sign of c times that of a. So: the
// high-pass values y * -epsilon are -0.0 exactly where y is +0.0; an even
// value y / epsilon - delta (o + o') is -0.0 only if y is -0.0 and one of
// its high-pass neighbours o, o' came from a -0.0; an odd value o - gamma
// (e + e') is -0.0 only if its y was +0.0; an even value e - beta (o + o')
// (beta < 0) is -0.0 only if it was -0.0 and both odd neighbours are -0.0,
// that is both its high-pass neighbours came from +0.0, which contradicts
// the first condition: never; and an odd value o - alpha (e + e') (alpha <
// 0) is -0.0 only if both even neighbours are: never. The mirrored ends have
// one neighbour in place of two and follow the same way. LaneKernelsTest
// checks this on zeros of random signs.
template <bool Analysis, bool Restore>
void Daub97Pass(double* grid, std::size_t cols, bool alongColumns, std::size_t lines, std::size_t n, double* a,
                double* b) {
    ForEachLineSet(grid, cols, alongColumns, lines, [&](const LineSet& set) {
        BandBits bits;
        set.ToBlock(n, a, bits);
        if (!Analysis && bits.AllZero()) {
            if (Restore) {
                set.Fill(n, 128.0);
            } else if (!bits.AllPositiveZero()) {
                set.Fill(n, 0.0);
            }
            return;
        }
        const bool direct = set.whole && alongColumns;
        double* out = direct ? set.first : b;
        const std::size_t os = direct ? cols : kLanes;
        for (std::size_t q = 0; q < kV; ++q) {
            if constexpr (Analysis) {
                Daub97AnalysisLine(a + q * kW, kLanes, out + q * kW, os, n);
            } else {
                Daub97SynthesisLine<Restore>(a + q * kW, kLanes, out + q * kW, os, n);
            }
        }
        if (!direct) set.FromBlock(b, n);
    });
}

void Daub97Analysis(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, double* a, double* b) {
    std::size_t h = rows, w = cols;
    for (std::int32_t level = 1; level <= levels; ++level, h >>= 1, w >>= 1) {
        Daub97Pass<true, false>(grid, cols, true, w, h, a, b);
        Daub97Pass<true, false>(grid, cols, false, h, w, a, b);
    }
}

void Daub97Synthesis(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, bool restoreBytes,
                     double* a, double* b) {
    std::size_t h = rows >> (levels - 1), w = cols >> (levels - 1);
    for (std::int32_t level = 1; level <= levels; ++level, h <<= 1, w <<= 1) {
        Daub97Pass<false, false>(grid, cols, false, h, w, a, b);
        // The last column pass writes every value of the grid once.
        if (level == levels && restoreBytes) {
            Daub97Pass<false, true>(grid, cols, true, w, h, a, b);
        } else {
            Daub97Pass<false, false>(grid, cols, true, w, h, a, b);
        }
    }
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
