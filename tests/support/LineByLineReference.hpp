#pragma once
// The two-dimensional transforms done the plain way: one row or column at a
// time through a contiguous line buffer and the public line operations, in
// the written pass order. The blocked transforms must give the same bits;
// the benchmarks time these as the baseline.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transforms/Butterwort.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/Rounding.hpp"
#include "transforms/WaveLet2D.hpp"

namespace wavetile::testing {

// Calls line(A, B, n) on the first `count` columns (or rows) of length n and
// writes B back.
template <class Line>
void EachLine(double* grid, std::size_t cols, bool columns, std::size_t count, std::size_t n, std::vector<double>& a,
              std::vector<double>& b, Line&& line) {
    // Both buffers must hold at least n values. The stride is always the full grid width, even
    // when the block being transformed is smaller, so a block stays in the top-left corner.
    for (std::size_t j = 0; j < count; ++j) {
        for (std::size_t i = 0; i < n; ++i) a[i] = columns ? grid[i * cols + j] : grid[j * cols + i];
        line(a.data(), b.data(), static_cast<std::int32_t>(n));
        // The operation writes to a second buffer, so its input stays separate from its output
        // until this copy.
        for (std::size_t i = 0; i < n; ++i) (columns ? grid[i * cols + j] : grid[j * cols + i]) = b[i];
    }
}

inline void RoundAll(double* grid, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) grid[i] = Velmora::Pontix::WaveletCompressorCore::RoundToWhole(grid[i]);
}

// Undoes the analysis shift: 128 is added before the value is rounded to a byte, not after.
inline void RestoreAll(double* grid, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        grid[i] = Velmora::Pontix::WaveletCompressorCore::RoundToByte(grid[i] + 128.0);
}

inline void Daub97Analysis(double* g, int rows, int cols, int levels, bool useShift) {
    const Daub97 t;
    std::vector<double> a(std::max(rows, cols)), b(a.size());
    const std::size_t count = static_cast<std::size_t>(rows) * cols;
    if (useShift)
        for (std::size_t i = 0; i < count; ++i) g[i] = g[i] - 128.0;
    const auto line = [&t](double* x, double* y, std::int32_t n) { t.Analysis1D(x, y, n); };
    std::size_t h = rows, w = cols;
    for (int level = 1; level <= levels; ++level, h >>= 1, w >>= 1) {
        EachLine(g, cols, true, w, h, a, b, line);
        EachLine(g, cols, false, h, w, a, b, line);
    }
    RoundAll(g, count);
}

inline void Daub97Synthesis(double* g, int rows, int cols, int levels, bool useShift) {
    const Daub97 t;
    std::vector<double> a(std::max(rows, cols)), b(a.size());
    const auto line = [&t](double* x, double* y, std::int32_t n) { t.Synthesis1D(x, y, n); };
    // Starts at the block the last analysis level worked on: side 64 with three levels gives 16,
    // then 32 and 64. The level count must be at least 1, as a negative shift is undefined.
    std::size_t h = static_cast<std::size_t>(rows) >> (levels - 1), w = static_cast<std::size_t>(cols) >> (levels - 1);
    for (int level = 1; level <= levels; ++level, h <<= 1, w <<= 1) {
        // Rows come first here, the reverse of the analysis, so the last pass applied is the first
        // undone.
        EachLine(g, cols, false, h, w, a, b, line);
        EachLine(g, cols, true, w, h, a, b, line);
    }
    // Without the shift the values are left as they are, with no rounding either.
    if (useShift) RestoreAll(g, static_cast<std::size_t>(rows) * cols);
}

// The width comes before the height here, while the Daub97 functions take rows first. The shift by
// 128 is not optional.
inline void ButterwortAnalysis(double* g, int width, int height, int levels) {
    const Butterwort t;
    std::vector<double> a(std::max(width, height)), b(a.size());
    const std::size_t count = static_cast<std::size_t>(width) * height;
    for (std::size_t i = 0; i < count; ++i) g[i] = g[i] - 128.0;
    const auto line = [&t](double* x, double* y, std::int32_t n) { t.decompose(x, y, n); };
    std::size_t w = width, h = height;
    for (int level = 1; level <= levels; ++level, h >>= 1, w >>= 1) {
        // Rows go first, unlike in the Daub97 analysis.
        EachLine(g, width, false, h, w, a, b, line);
        EachLine(g, width, true, w, h, a, b, line);
    }
    RoundAll(g, count);
}

inline void ButterwortSynthesis(double* g, int width, int height, int levels) {
    const Butterwort t;
    std::vector<double> a(std::max(width, height)), b(a.size());
    const auto line = [&t](double* x, double* y, std::int32_t n) { t.reconstruct(x, y, n); };
    std::size_t w = static_cast<std::size_t>(width) >> (levels - 1),
                h = static_cast<std::size_t>(height) >> (levels - 1);
    for (int level = 1; level <= levels; ++level, h <<= 1, w <<= 1) {
        EachLine(g, width, false, h, w, a, b, line);
        EachLine(g, width, true, w, h, a, b, line);
    }
    RestoreAll(g, static_cast<std::size_t>(width) * height);
}

// WaveLet2D through OneStepTransform_1D on the object's 1-based scratch line.
inline void WaveLet2DTransform(Velmora::Pontix::WaveletCompressorCore::WaveLet2D& t, int dir, double* g) {
    // The sizes come from the object, so the grid must match them. Its scratch line is overwritten
    // and needs room up to index max(rows, cols).
    const std::size_t rows = t.NumRow, cols = t.NumColumn;
    double* line = t.LineBuf;
    const auto run = [&t, line, dir](std::uint32_t n) {
        // Forward lengths shrink and inverse lengths grow: 16 gives 16, 8, 4 or 4, 8, 16. A line
        // shorter than 4 passes through unchanged.
        if (dir >= 0) {
            for (std::uint32_t len = n; len >= 4; len >>= 1) t.OneStepTransform_1D(line, len, dir);
        } else {
            for (std::uint32_t len = 4; len <= n; len <<= 1) t.OneStepTransform_1D(line, len, dir);
        }
    };
    // Rows come before columns for both values of dir.
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) line[c + 1] = g[r * cols + c];
        run(static_cast<std::uint32_t>(cols));
        for (std::size_t c = 0; c < cols; ++c) g[r * cols + c] = line[c + 1];
    }
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t r = 0; r < rows; ++r) line[r + 1] = g[r * cols + c];
        run(static_cast<std::uint32_t>(rows));
        for (std::size_t r = 0; r < rows; ++r) g[r * cols + c] = line[r + 1];
    }
}

}  // namespace wavetile::testing
