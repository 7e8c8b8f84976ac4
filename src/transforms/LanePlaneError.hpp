#pragma once
// The plane error kernel: the terms of the mean relative error of a trial
// byte plane against its reference, found kByteW pixels at a time.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
#include <cstddef>
#include <cstdint>

#include "transforms/LaneVectors.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

// Pixels whose masks one 64-bit word holds.
constexpr std::size_t kMaskPixels = 64;
static_assert(kMaskPixels % kByteW == 0, "a mask word holds whole byte vectors");

// The pixels k < n <= 64 that differ from a reference that is not 0 (bit k
// of the result), and those whose reference is 0 (bit k of `zeros`).
inline std::uint64_t DifferingPixels(const std::uint8_t* trial, const std::uint8_t* reference, std::size_t n,
                                     std::uint64_t& zeros) {
    std::uint64_t differ = 0;
    std::uint64_t zero = 0;
    std::size_t k = 0;
    for (; k + kByteW <= n; k += kByteW) {
        const Vb o = LoadBytes(reference + k);
        const std::uint32_t same = EqualBytesMask(LoadBytes(trial + k), o);
        const std::uint32_t none = EqualBytesMask(o, ZeroBytes());
        differ |= std::uint64_t{~(same | none) & kAllBytesMask} << k;
        zero |= std::uint64_t{none} << k;
    }
    for (; k < n; ++k) {
        differ |= static_cast<std::uint64_t>((reference[k] != 0) & (trial[k] != reference[k])) << k;
        zero |= static_cast<std::uint64_t>(reference[k] == 0) << k;
    }
    zeros = zero;
    return differ;
}

// Only the pixels that differ from their reference are added: the others
// add |0| / o = +0.0, which leaves a sum that is not -0.0 unchanged to the
// bit. The terms of the others are added in pixel order.
void AddPlaneError(const std::uint8_t* trial, const std::uint8_t* reference, std::size_t count, PlaneErrorSum& total) {
    double sum = total.sum;
    std::size_t counted = total.count;
    for (std::size_t c0 = 0; c0 < count; c0 += kMaskPixels) {
        const std::size_t n = count - c0 < kMaskPixels ? count - c0 : kMaskPixels;
        std::uint64_t zeros = 0;
        std::uint64_t differ = DifferingPixels(trial + c0, reference + c0, n, zeros);
        counted += n - static_cast<std::size_t>(__builtin_popcountll(zeros));
        for (; differ != 0; differ &= differ - 1) {
            const std::size_t k = c0 + static_cast<std::size_t>(__builtin_ctzll(differ));
            const double o = static_cast<double>(reference[k]);
            sum += __builtin_fabs(static_cast<double>(trial[k]) - o) / o;
        }
    }
    total.sum = sum;
    total.count = counted;
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
