#pragma once
// Rounding in the lane kernels: RoundToWhole and RoundToByte (Rounding.hpp)
// of whole vectors, and the element-wise passes built on them.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
#include <cstddef>
#include <cstdint>

#include "transforms/LaneVectors.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

// RoundToWhole (Rounding.hpp) of each element: a + copysign(0.5, a), clamped
// to the signed 32-bit range, truncated; 0 for values that are not finite.
inline Vd RoundToWholeV(Vd a) {
    const Vd shifted = Add(a, HalfWithSignOf(a));
    const Vd clamped = Min(Max(shifted, Splat(-2147483648.0)), Splat(2147483647.0));
    return And(TruncateInt32Range(clamped), FiniteMask(a));
}

// RoundToByte(a + 128) of each element. With x = a + 128: for x >= 0,
// copysign(0.5, x) is 0.5, and for x < 0 both x - 0.5 and x + 0.5 give 0
// once clamped to 0 .. 255, so x + 0.5 serves throughout; clamping before
// the truncation gives what clamping the truncated value does (the lower
// bound +0.0 keeps the sign off zero; max returns its second operand for a
// NaN). Of the values that are not finite, which give 0, only +infinity
// needs the mask.
inline Vd RestoreByteV(Vd a) {
    const Vd x = Add(a, Splat(128.0));
    const Vd clamped = Min(Max(Add(x, Splat(0.5)), Zero()), Splat(255.0));
    return And(TruncateNonNegative(clamped), LessThan(x, Splat(__builtin_inf())));
}

template <class Op>
void EachValue(double* values, std::size_t count, Op op) {
    std::size_t i = 0;
    for (; i + kW <= count; i += kW) Store(values + i, op(Load(values + i)));
    // The tail through a zero-padded vector.
    if (i < count) {
        double tail[kW] = {};
        for (std::size_t t = 0; i + t < count; ++t) tail[t] = values[i + t];
        Store(tail, op(Load(tail)));
        for (std::size_t t = 0; i + t < count; ++t) values[i + t] = tail[t];
    }
}

void RoundToWholeValues(double* values, std::size_t count) {
    EachValue(values, count, [](Vd v) { return RoundToWholeV(v); });
}

void RestoreByteValues(double* values, std::size_t count) {
    EachValue(values, count, [](Vd v) { return RestoreByteV(v); });
}

// The low 8 bits of kW whole values in the signed 32-bit range.
#if defined(__SSE2__) || defined(__AVX__)
inline void StoreLowBytes(std::uint8_t* p, Vd whole) {
    const __m128i v = _mm_and_si128(TruncateToInt32(whole), _mm_set1_epi32(0xFF));
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v, v), _mm_setzero_si128());
    const auto word = static_cast<std::uint32_t>(_mm_cvtsi128_si32(b));  // lane l in byte l
    __builtin_memcpy(p, &word, kW);
}
#else
inline void StoreLowBytes(std::uint8_t* p, Vd whole) {
    *p = static_cast<std::uint8_t>(static_cast<std::int32_t>(whole.v));
}
#endif

void RoundToLowByteValues(const double* values, std::size_t count, std::uint8_t* bytes) {
    std::size_t i = 0;
    for (; i + kW <= count; i += kW) StoreLowBytes(bytes + i, RoundToWholeV(Load(values + i)));
    // The tail through a zero-padded vector.
    if (i < count) {
        double tail[kW] = {};
        std::uint8_t out[kW] = {};
        for (std::size_t t = 0; i + t < count; ++t) tail[t] = values[i + t];
        StoreLowBytes(out, RoundToWholeV(Load(tail)));
        for (std::size_t t = 0; i + t < count; ++t) bytes[i + t] = out[t];
    }
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
