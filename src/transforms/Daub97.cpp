#include "transforms/Daub97.hpp"

#include <algorithm>
#include <cstddef>

#include "transforms/GridPasses.hpp"
#include "transforms/LinePasses.hpp"

using namespace Velmora::Pontix::WaveletCompressorCore;

namespace {

// End terms mirror the line about its end samples, so they carry twice the
// constant; the doubled constant is formed before it meets the sample.
constexpr double kTwoAlpha = 2 * Daub97::ALPHA;
constexpr double kTwoBeta = 2 * Daub97::BETA;
constexpr double kTwoGamma = 2 * Daub97::GAMMA;
constexpr double kTwoDelta = 2 * Daub97::DELTA;
constexpr double kMinusEpsilon = -Daub97::EPSILON;

// The line kernels work on L lane-interleaved lines (element i of lane l at
// x[i * L + l]); every lane sees the same operations in the same order.

// Odd samples: x[i] += c * (x[i-1] + x[i+1]), the last one from its mirror.
template <int L>
void PredictOdd(double* x, std::size_t n, double c, double twoC) {
    for (std::size_t i = 1; i + 2 < n; i += 2) {
        for (int l = 0; l < L; ++l) x[i * L + l] = x[i * L + l] + c * (x[(i - 1) * L + l] + x[(i + 1) * L + l]);
    }
    for (int l = 0; l < L; ++l) x[(n - 1) * L + l] = x[(n - 1) * L + l] + twoC * x[(n - 2) * L + l];
}

// Inverse of PredictOdd.
template <int L>
void UnpredictOdd(double* x, std::size_t n, double c, double twoC) {
    for (std::size_t i = 1; i + 2 < n; i += 2) {
        for (int l = 0; l < L; ++l) x[i * L + l] = x[i * L + l] - c * (x[(i - 1) * L + l] + x[(i + 1) * L + l]);
    }
    for (int l = 0; l < L; ++l) x[(n - 1) * L + l] = x[(n - 1) * L + l] - twoC * x[(n - 2) * L + l];
}

template <int L>
void Analysis(double* x, double* out, std::size_t n) {
    PredictOdd<L>(x, n, Daub97::ALPHA, kTwoAlpha);
    for (int l = 0; l < L; ++l) x[l] = x[l] + kTwoBeta * x[L + l];
    for (std::size_t i = 2; i < n; i += 2) {
        for (int l = 0; l < L; ++l)
            x[i * L + l] = x[i * L + l] + Daub97::BETA * (x[(i + 1) * L + l] + x[(i - 1) * L + l]);
    }
    PredictOdd<L>(x, n, Daub97::GAMMA, kTwoGamma);
    for (int l = 0; l < L; ++l) x[l] = Daub97::EPSILON * (x[l] + kTwoDelta * x[L + l]);
    for (std::size_t i = 2; i < n; i += 2) {
        for (int l = 0; l < L; ++l)
            x[i * L + l] = Daub97::EPSILON * (x[i * L + l] + Daub97::DELTA * (x[(i + 1) * L + l] + x[(i - 1) * L + l]));
    }
    // High-pass scaling done while deinterleaving (the work line is not
    // read afterwards).
    const std::size_t half = n / 2;
    for (std::size_t k = 0; k < half; ++k) {
        for (int l = 0; l < L; ++l) {
            out[k * L + l] = x[2 * k * L + l];
            out[(half + k) * L + l] = x[(2 * k + 1) * L + l] / kMinusEpsilon;
        }
    }
}

template <int L>
void Synthesis(const double* y, double* x, std::size_t n) {
    const std::size_t half = n / 2;
    for (std::size_t k = 0; k < half; ++k) {
        for (int l = 0; l < L; ++l) {
            x[2 * k * L + l] = y[k * L + l];
            x[(2 * k + 1) * L + l] = y[(half + k) * L + l] * kMinusEpsilon;
        }
    }
    for (int l = 0; l < L; ++l) x[l] = x[l] / Daub97::EPSILON - kTwoDelta * x[L + l];
    for (std::size_t i = 2; i < n; i += 2) {
        for (int l = 0; l < L; ++l)
            x[i * L + l] = x[i * L + l] / Daub97::EPSILON - Daub97::DELTA * (x[(i + 1) * L + l] + x[(i - 1) * L + l]);
    }
    UnpredictOdd<L>(x, n, Daub97::GAMMA, kTwoGamma);
    for (int l = 0; l < L; ++l) x[l] = x[l] - kTwoBeta * x[L + l];
    for (std::size_t i = 2; i < n; i += 2) {
        for (int l = 0; l < L; ++l)
            x[i * L + l] = x[i * L + l] - Daub97::BETA * (x[(i + 1) * L + l] + x[(i - 1) * L + l]);
    }
    UnpredictOdd<L>(x, n, Daub97::ALPHA, kTwoAlpha);
}

bool ValidLineLength(std::int32_t n) { return n >= 2 && n % 2 == 0; }

}  // namespace

void Daub97::Analysis1D(double* signal_in, double* signal_out, std::int32_t signal_length) const {
    if (!ValidLineLength(signal_length)) return;
    Analysis<1>(signal_in, signal_out, static_cast<std::size_t>(signal_length));
}

void Daub97::Synthesis1D(const double* signal_in, double* signal_out, std::int32_t signal_length) const {
    if (!ValidLineLength(signal_length)) return;
    Synthesis<1>(signal_in, signal_out, static_cast<std::size_t>(signal_length));
}

std::int32_t Daub97::Analysis2D(double* grayScale, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                bool useShift) const {
    if (!FitsPyramid(rows, cols, levels)) return 1;
    LineBlockPair buffers;
    if (!buffers.Allocate(static_cast<std::size_t>(std::max(rows, cols)) + 1)) return 1;
    const std::size_t count = GridSize(rows, cols);
    if (useShift) SubtractByteLevel(grayScale, count);
    // The lane kernels run Analysis on 8 lines at a time, its steps fused
    // into one sweep; see LaneDaub97.hpp.
    kernels::ActiveKernels().daub97Analysis(grayScale, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                                            levels, buffers.AlignedA(), buffers.AlignedB());
    RoundToWholeValues(grayScale, count);
    return 0;
}

std::int32_t Daub97::Synthesis2D(double* grayScale, std::int32_t rows, std::int32_t cols, std::int32_t levels,
                                 bool useShift) const {
    if (!FitsPyramid(rows, cols, levels)) return 1;
    LineBlockPair buffers;
    if (!buffers.Allocate(static_cast<std::size_t>(std::max(rows, cols)) + 1)) return 1;
    // Synthesis on 8 lines at a time, steps fused; with the shift, the last
    // pass restores the byte samples as it writes them.
    kernels::ActiveKernels().daub97Synthesis(grayScale, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
                                             levels, useShift, buffers.AlignedA(), buffers.AlignedB());
    return 0;
}
