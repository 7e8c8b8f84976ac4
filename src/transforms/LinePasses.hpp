#pragma once
// The line passes of the plain two-dimensional transforms (Daub97,
// Butterwort, WaveLet2D): every row or column of a grid, and every level of
// a pyramid, through a line kernel, kLanes lines per lane-interleaved block;
// the work blocks they use and the grid sides a pyramid accepts.
//
// The two-dimensional transforms run their line transforms on a block of
// neighbouring rows or columns at once: element i of line l sits at
// block[(base + i) * Lanes + l]. A column block then reads and writes whole
// cache lines of the grid instead of one double per row, and the line
// kernels run the same operations on every lane in the same order, so each
// line gets exactly the result of transforming it alone. With Lanes = 1 the
// block is an ordinary contiguous line buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "base/Allocation.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Direction of the lines of one pass.
enum class LineDirection { Rows, Columns };

namespace detail {

// Copies `lanes` lines of n elements between the grid and a block. Columns:
// element i of the lanes is a contiguous run of a grid row. Rows: each lane is
// a contiguous grid row. Unused lanes of the block are zeroed.
template <int Lanes, bool ToBlock>
void MoveColumns(double* first, std::size_t cols, std::size_t lanes, std::size_t n, double* block) {
    for (std::size_t i = 0; i < n; ++i) {
        double* g = first + i * cols;
        double* b = block + i * Lanes;
        if (lanes == Lanes) {
            for (std::size_t l = 0; l < Lanes; ++l) {
                if constexpr (ToBlock)
                    b[l] = g[l];
                else
                    g[l] = b[l];
            }
        } else {
            for (std::size_t l = 0; l < lanes; ++l) {
                if constexpr (ToBlock)
                    b[l] = g[l];
                else
                    g[l] = b[l];
            }
            if constexpr (ToBlock) {
                for (std::size_t l = lanes; l < Lanes; ++l) b[l] = 0.0;
            }
        }
    }
}

template <int Lanes, bool ToBlock>
void MoveRows(double* first, std::size_t cols, std::size_t lanes, std::size_t n, double* block) {
    for (std::size_t l = 0; l < lanes; ++l) {
        double* g = first + l * cols;
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (ToBlock)
                block[i * Lanes + l] = g[i];
            else
                g[i] = block[i * Lanes + l];
        }
    }
    if constexpr (ToBlock) {
        for (std::size_t l = lanes; l < Lanes; ++l)
            for (std::size_t i = 0; i < n; ++i) block[i * Lanes + l] = 0.0;
    }
}

}  // namespace detail

// Runs `kernel(a, b, n)` on the first `lineCount` rows or columns of `grid`
// (`cols` values per grid row), each taken as a line of its first `n`
// elements, `Lanes` lines per call. Before the call the lines are in `a` at
// `base`; the kernel returns the block that holds the results, also at
// `base`, which are written back. `a` and `b` hold (base + n) * Lanes values.
// Lanes beyond the last line are filled with zeros and not written back.
template <int Lanes, class Kernel>
void TransformLines(double* grid, std::size_t cols, LineDirection direction, std::size_t lineCount, std::size_t n,
                    double* a, double* b, std::size_t base, Kernel&& kernel) {
    const bool alongColumns = direction == LineDirection::Columns;
    const std::size_t lineStep = alongColumns ? 1 : cols;
    for (std::size_t firstLine = 0; firstLine < lineCount; firstLine += Lanes) {
        const std::size_t lanes = std::min<std::size_t>(Lanes, lineCount - firstLine);
        double* first = grid + firstLine * lineStep;
        if (alongColumns) {
            detail::MoveColumns<Lanes, true>(first, cols, lanes, n, a + base * Lanes);
        } else {
            detail::MoveRows<Lanes, true>(first, cols, lanes, n, a + base * Lanes);
        }
        double* result = kernel(a, b, n);
        if (alongColumns) {
            detail::MoveColumns<Lanes, false>(first, cols, lanes, n, result + base * Lanes);
        } else {
            detail::MoveRows<Lanes, false>(first, cols, lanes, n, result + base * Lanes);
        }
    }
}

// Order of the levels of a pyramid transform: analysis works from the whole
// grid down, each level on the top-left block of half the sides of the one
// before; synthesis starts at the coarsest block and works up.
enum class PyramidOrder { FinestFirst, CoarsestFirst };

// Runs `kernel` (as for TransformLines, base 0) over `levels` pyramid levels
// of a rows x cols grid; within a level the lines of `firstPass` go first,
// then those of the other direction.
template <class Kernel>
void RunPyramidLevels(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, PyramidOrder order,
                      LineDirection firstPass, double* a, double* b, Kernel&& kernel) {
    const int shift = order == PyramidOrder::CoarsestFirst ? levels - 1 : 0;
    std::size_t h = rows >> shift;
    std::size_t w = cols >> shift;
    const auto pass = [&](LineDirection d) {
        if (d == LineDirection::Columns) {
            TransformLines<kLanes>(grid, cols, d, w, h, a, b, 0, kernel);
        } else {
            TransformLines<kLanes>(grid, cols, d, h, w, a, b, 0, kernel);
        }
    };
    const LineDirection secondPass = firstPass == LineDirection::Rows ? LineDirection::Columns : LineDirection::Rows;
    for (std::int32_t level = 1; level <= levels; ++level) {
        pass(firstPass);
        pass(secondPass);
        if (order == PyramidOrder::FinestFirst) {
            h >>= 1;
            w >>= 1;
        } else {
            h <<= 1;
            w <<= 1;
        }
    }
}

// The two work blocks of a two-dimensional transform call, allocated once per
// call and reused for every line of every level.
struct LineBlockPair {
    Buffer<double> a;
    Buffer<double> b;

    // Room for `Lanes` lines of `values` doubles each, from a 64-byte
    // boundary on at AlignedA() and AlignedB() (a and b themselves have the
    // room too); false (and nothing held) when an allocation fails.
    bool Allocate(std::size_t values) noexcept {
        try {
            a = AllocateUninitialized<double>(values * kLanes + kernels::kAlignmentSlack);
            b = AllocateUninitialized<double>(values * kLanes + kernels::kAlignmentSlack);
            return true;
        } catch (const std::bad_alloc&) {
            a.reset();
            b.reset();
            return false;
        }
    }
    double* AlignedA() const noexcept { return kernels::AlignToCacheLine(a.get()); }
    double* AlignedB() const noexcept { return kernels::AlignToCacheLine(b.get()); }
};

// True when a grid of `rows` x `cols` can go through `levels` pyramid levels:
// both sides positive multiples of 2^levels, levels 1 .. 30, so that every
// line met has an even length of at least 2.
inline bool FitsPyramid(std::int32_t rows, std::int32_t cols, std::int32_t levels) noexcept {
    if (rows < 1 || cols < 1 || levels < 1 || levels > 30) return false;
    const std::int32_t unit = std::int32_t{1} << levels;
    return rows % unit == 0 && cols % unit == 0;
}

// Element count of a rows x cols grid whose sides FitsPyramid accepted.
inline std::size_t GridSize(std::int32_t rows, std::int32_t cols) noexcept {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
