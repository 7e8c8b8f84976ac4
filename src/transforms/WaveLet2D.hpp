#pragma once
// Wavelet transform of the attribute grids: a periodic 12-tap orthogonal
// filter bank (a Coiflet rounded to six digits) run through all levels of
// every row, then of every column (separable layout, not a pyramid), on a
// grid whose sides are powers of two. Coefficients stay unrounded. It can
// also list the coefficients by decreasing magnitude (Sort).
#include <cstdint>
#include <memory>
#include <vector>

#include "base/Allocation.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// One entry of the coefficient list.
struct Item {
    double value = 0.0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
};

class WaveLet2D {
public:
    // `a` is the grid Sort reads (`NumRow` x `NumColumn`, row-major).
    // `ptrTmp1` and `ptrTmp2` are the caller's scratch lines of at least
    // max(NumRow, NumColumn) + 1 values; they and the grid must outlive the
    // object. `err` has no effect.
    WaveLet2D(double* a, std::uint32_t NumRow, std::uint32_t NumColumn, double err, double* ptrTmp1, double* ptrTmp2);

    // Forward transform of `arr`, then Sort when `useSort` is set.
    void Analysis2D(double* arr, bool useSort);
    // Inverse transform of `arr`.
    void Synthesis2D(double* arr);
    // Inverse transform of `coefficients` into `arr` (NumRow x NumColumn
    // each, not overlapping); `coefficients` is left as it is.
    void Synthesis2D(const double* coefficients, double* arr);
    // In-place transform of a NumRow x NumColumn grid: forward for dir >= 0,
    // inverse for dir < 0. Rows before columns in both directions.
    void Transform_2D(std::int32_t dir, double* arr);
    // One level on arr[1 .. NumDataElem] (indexed from 1, length a power of
    // two; shorter than MinStepLength does nothing), using StepBuf.
    void OneStepTransform_1D(double* arr, std::uint32_t NumDataElem, std::int32_t dir);
    // Fills Items with the coefficients of `Grid` plus one default entry,
    // ordered by decreasing magnitude.
    void Sort();
    // 1 when the magnitude of it1 is strictly greater than that of it2.
    static std::int32_t ByModulo(const Item& it1, const Item& it2);

    double* Grid;
    std::vector<Item> Items;
    std::int32_t MinStepLength;
    std::int32_t NumElem;
    std::uint32_t NumRow;
    std::uint32_t NumColumn;
    double* LineBuf;
    double* StepBuf;
    double LowPass[13];
    double HighPass[13];
    std::int32_t FilterLength;
    std::int32_t LowOffset;
    std::int32_t HighOffset;

private:
    template <int L>
    void Step(double* arr, double* step, std::uint32_t n, std::int32_t dir) const;
    template <int L>
    void TransformLine(double* line, double* step, std::uint32_t n, std::int32_t dir) const;
    template <int L>
    void TransformGrid(std::int32_t dir, double* arr, double* line, double* step) const;

    // One term of an inverse step: the coefficient at `source` (1-based)
    // times tap `tap` (low-pass 1 .. 12, high-pass 14 .. 25).
    using InverseTerm = kernels::WaveletTerm;
    static constexpr int kInverseTermsPerSample = 12;
    void BuildInverseTerms();
    // True when the terms of every sample away from the line ends follow the
    // pattern the lane kernels compute them by.
    bool InteriorTermsFollowThePattern() const;
    // True when Transform_2D in direction `dir` can run on the lane kernels:
    // the filters, offsets and shortest step it was built with, sides that
    // are powers of two and, for the inverse, the checked table of terms.
    bool UsesLaneKernels(std::int32_t dir) const;
    // Transform_2D on the lane kernels; the inverse reads `source` when given.
    void RunLaneKernels(std::int32_t dir, double* arr, const double* source) const;

    // Work area for transforming kLanes lines at once (the lane kernels,
    // or the blocked plain steps when those do not apply), and the terms of
    // the inverse steps listed per sample; empty when they could not be
    // allocated, and then lines go one by one through the caller's scratch
    // lines and the inverse adds its terms sample by sample. All ways give
    // the same values.
    Buffer<double> work_;
    Buffer<InverseTerm> inverseTerms_;
    bool inverseTermsChecked_ = false;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
