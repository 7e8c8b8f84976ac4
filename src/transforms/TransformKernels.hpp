#pragma once
// The kernels of the two-dimensional transforms, with the rounding passes,
// the colour conversions and the image search's plane error, compiled once
// per instruction set and chosen at run time.
//
// LaneKernels.hpp and its stage files hold one implementation, written
// against a small vector layer; LaneKernelsBaseline.cpp compiles it for the
// project's baseline (SSE2 on x86-64) and LaneKernelsAvx2.cpp for AVX2 (a
// per-file flag). Both run every line through the same operations in the
// same order as the plain line kernels, so every variant gives the same bits;
// the 256-bit variant only does four lanes per instruction instead of two. No
// variant contracts a product and a sum into a fused multiply-add.
//
// This header is included by the per-instruction-set files too: it declares
// plain data and functions only, no inline code, so nothing compiled for AVX2
// can ever stand in for baseline code at link time.
#include <cstddef>
#include <cstdint>

namespace Velmora::Pontix::WaveletCompressorCore {

// Lines the two-dimensional transforms move and transform together, one per
// lane of a block (element i of lane l at block[i * kLanes + l]): the lane
// kernels and the plain line passes (LinePasses.hpp) use the same blocks.
inline constexpr std::size_t kLanes = 8;

}  // namespace Velmora::Pontix::WaveletCompressorCore

namespace Velmora::Pontix::WaveletCompressorCore::kernels {

// One term of a WaveLet2D inverse step: the coefficient at `source` (1-based:
// 1 .. n/2 low-pass, n/2 + 1 .. n high-pass) times tap `tap` of the table of
// 26 (low-pass 1 .. 12, high-pass 14 .. 25).
struct WaveletTerm {
    std::uint32_t source;
    std::uint32_t tap;
};

// Terms per sample of a WaveLet2D inverse step.
inline constexpr std::size_t kWaveletTermsPerSample = 12;

// A WaveLet2D grid: all levels of every row (lines of `cols` values), then
// of every column (lines of `rows` values); both sides powers of two, the
// 12-tap filters at the offset -6, steps down to length 4.
struct WaveletGrid {
    double* grid;
    std::size_t rows;
    std::size_t cols;
    // Low-pass taps at 1 .. 12, high-pass taps at 14 .. 25.
    const double* taps;
    // The inverse: the terms of each sample in the order of the plain step
    // (12 per sample, lines of length n from 12 * (n - 4) on), for lengths 4
    // up to the longer side. The kernels read them for the samples near the
    // line ends, whose terms wrap around; all others follow one pattern,
    // which WaveLet2D checks against this table before using the kernels.
    const WaveletTerm* inverseTerms;
    // WaveletWorkDoubles(max(rows, cols)) doubles, 64-byte aligned.
    double* work;
    // The inverse only: when set, the coefficients are read from here (same
    // layout) and `grid` receives the result, whatever it held before.
    const double* source = nullptr;
};

// The mean relative error of a byte plane so far: the sum of its terms and
// the number of pixels they came from.
struct PlaneErrorSum {
    double sum;
    std::size_t count;
};

// The kernels of one instruction set.
struct TransformKernels {
    // WaveLet2D in place: forward (no table needed) and inverse (from the
    // job's source when it has one).
    void (*waveletForward)(const WaveletGrid& job);
    void (*waveletInverse)(const WaveletGrid& job);
    // Daub97 pyramid transforms of a grid whose sides FitsPyramid accepted:
    // analysis finest level first, columns then rows, without the level
    // shift and the rounding; synthesis coarsest level first, rows then
    // columns, with RestoreByteSamples applied as the last pass writes when
    // `restoreBytes` is set. `a` and `b` hold Daub97WorkDoubles(max(rows,
    // cols)) doubles each, 64-byte aligned.
    void (*daub97Analysis)(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, double* a, double* b);
    void (*daub97Synthesis)(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, bool restoreBytes,
                            double* a, double* b);
    // RoundToWhole and RestoreByteSamples (value + 128, RoundToByte) of every
    // value of an array.
    void (*roundToWhole)(double* values, std::size_t count);
    void (*restoreBytes)(double* values, std::size_t count);
    // The low 8 bits of RoundToInt32 of every value, as bytes.
    void (*roundToLowBytes)(const double* values, std::size_t count, std::uint8_t* bytes);
    // ImageRGBA's colour conversions of `count` pixels of 4 bytes in place
    // (the fourth byte is left alone).
    void (*rgbToYCbCr)(std::uint8_t* pixels, std::size_t count);
    void (*yCbCrToRgb)(std::uint8_t* pixels, std::size_t count);
    // Adds the `count` pixels of a trial plane whose reference is not 0 to
    // `total`: their terms |trial - reference| / reference to the sum, in
    // pixel order, and their number to the count. Pixels equal to their
    // reference are counted, and their terms (+0.0) not added, which gives
    // the same sum to the bit unless the sum is -0.0.
    void (*addPlaneError)(const std::uint8_t* trial, const std::uint8_t* reference, std::size_t count,
                          PlaneErrorSum& total);
};

// Work the kernels need for lines of up to `longest` values.
std::size_t WaveletWorkDoubles(std::size_t longest) noexcept;
std::size_t Daub97WorkDoubles(std::size_t longest) noexcept;
// The first 64-byte boundary at or after `p`; buffers handed to the kernels
// are allocated 8 doubles larger and aligned with this.
double* AlignToCacheLine(double* p) noexcept;
inline constexpr std::size_t kAlignmentSlack = 8;

// Instruction sets with kernels.
enum class KernelIsa : int { Baseline, Avx2 };

// True when `isa`'s kernels are built in and the processor and the operating
// system support them.
bool KernelIsaAvailable(KernelIsa isa) noexcept;

// The kernels in use: AVX2 where available, unless the environment variable
// WAVETILE_KERNELS is "baseline" when first asked.
const TransformKernels& ActiveKernels() noexcept;
KernelIsa ActiveKernelIsa() noexcept;

// SelectKernelIsa, which forces a choice for tests and benchmarks, is
// declared with the other test hooks (base/TestHooks.hpp).

// The per-instruction-set tables (LaneKernels*.cpp); Avx2Kernels() is null
// when that variant is not built.
const TransformKernels& BaselineKernels() noexcept;
const TransformKernels* Avx2Kernels() noexcept;

}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
