#pragma once
// The constants of the colour conversion between R, G, B and Y, Cb, Cr
// (ImageRGBA and its kernels): luma weights, chroma divisors and the chroma
// centre, which is 127.5, not 128.
namespace Velmora::Pontix::WaveletCompressorCore::colour {

inline constexpr double kWeightR = 0.299;
inline constexpr double kWeightG = 0.587;
inline constexpr double kWeightB = 0.114;
inline constexpr double kCbDivisor = 1.772;
inline constexpr double kCrDivisor = 1.402;
inline constexpr double kChromaOffset = 127.5;

}  // namespace Velmora::Pontix::WaveletCompressorCore::colour
