#pragma once
// The colour conversion kernels: ImageRGBA's conversions of kW pixels at a
// time.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
#include <cstddef>
#include <cstdint>

#include "transforms/ColourWeights.hpp"
#include "transforms/LaneRounding.hpp"
#include "transforms/LaneVectors.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

// The first three channels of kW pixels (4 bytes each) as values, and back
// from whole values within 0 .. 255 (the fourth byte is kept).
struct Channels {
    Vd c[3];
};

#if defined(__SSE2__) || defined(__AVX__)
inline Channels LoadChannels(const std::uint8_t* pixels) {
    const __m128i v = LoadInt32Lanes(pixels);
    const __m128i byte = _mm_set1_epi32(0xFF);
    return Channels{{ToDoubles(_mm_and_si128(v, byte)), ToDoubles(_mm_and_si128(_mm_srli_epi32(v, 8), byte)),
                     ToDoubles(_mm_and_si128(_mm_srli_epi32(v, 16), byte))}};
}
inline void StoreChannels(std::uint8_t* pixels, const Channels& ch) {
    const __m128i kept = _mm_and_si128(LoadInt32Lanes(pixels), _mm_set1_epi32(static_cast<int>(0xFF000000u)));
    const __m128i c0 = TruncateToInt32(ch.c[0]);
    const __m128i c1 = _mm_slli_epi32(TruncateToInt32(ch.c[1]), 8);
    const __m128i c2 = _mm_slli_epi32(TruncateToInt32(ch.c[2]), 16);
    StoreInt32Lanes(pixels, _mm_or_si128(_mm_or_si128(kept, c0), _mm_or_si128(c1, c2)));
}
#else
inline Channels LoadChannels(const std::uint8_t* pixels) {
    return Channels{
        {Vd{static_cast<double>(pixels[0])}, Vd{static_cast<double>(pixels[1])}, Vd{static_cast<double>(pixels[2])}}};
}
inline void StoreChannels(std::uint8_t* pixels, const Channels& ch) {
    for (int k = 0; k < 3; ++k) pixels[k] = static_cast<std::uint8_t>(static_cast<std::int32_t>(ch.c[k].v));
}
#endif

// RoundToByte of a value that is already whole: the value clamped to 0 .. 255.
inline Vd ClampWholeToByte(Vd a) { return Min(Max(a, Zero()), Splat(255.0)); }

template <class Op>
void EachPixelGroup(std::uint8_t* pixels, std::size_t count, Op op) {
    std::size_t i = 0;
    for (; i + kW <= count; i += kW) StoreChannels(pixels + 4 * i, op(LoadChannels(pixels + 4 * i)));
    // The tail through a zero-padded group.
    if (i < count) {
        std::uint8_t tail[4 * kW] = {};
        const std::size_t bytes = 4 * (count - i);
        for (std::size_t t = 0; t < bytes; ++t) tail[t] = pixels[4 * i + t];
        StoreChannels(tail, op(LoadChannels(tail)));
        for (std::size_t t = 0; t < bytes; ++t) pixels[4 * i + t] = tail[t];
    }
}

void RgbToYCbCr(std::uint8_t* pixels, std::size_t count) {
    using namespace colour;
    EachPixelGroup(pixels, count, [](const Channels& rgb) {
        const Vd r = rgb.c[0], g = rgb.c[1], b = rgb.c[2];
        const Vd y = RoundToWholeV(Add(Add(Mul(Splat(kWeightR), r), Mul(Splat(kWeightG), g)), Mul(Splat(kWeightB), b)));
        const Vd cb = RoundToWholeV(Add(Div(Sub(b, y), Splat(kCbDivisor)), Splat(kChromaOffset)));
        const Vd cr = RoundToWholeV(Add(Div(Sub(r, y), Splat(kCrDivisor)), Splat(kChromaOffset)));
        return Channels{{ClampWholeToByte(y), ClampWholeToByte(cb), ClampWholeToByte(cr)}};
    });
}

void YCbCrToRgb(std::uint8_t* pixels, std::size_t count) {
    using namespace colour;
    EachPixelGroup(pixels, count, [](const Channels& ycc) {
        const Vd y = ycc.c[0];
        const Vd cb = Sub(ycc.c[1], Splat(kChromaOffset));
        const Vd cr = Sub(ycc.c[2], Splat(kChromaOffset));
        const Vd r = RoundToWholeV(Add(y, Mul(cr, Splat(kCrDivisor))));
        const Vd b = RoundToWholeV(Add(y, Mul(cb, Splat(kCbDivisor))));
        const Vd g = RoundToWholeV(Div(Sub(Sub(y, Mul(Splat(kWeightB), b)), Mul(Splat(kWeightR), r)), Splat(kWeightG)));
        return Channels{{ClampWholeToByte(r), ClampWholeToByte(g), ClampWholeToByte(b)}};
    });
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
