#pragma once
// The line sets of the lane kernels: up to kLanes rows or columns of a grid
// gathered into one block, moved in and out with vector copies and register
// transposes, and the OR of their bits per band, which lets the kernels skip
// bands of zeros.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
//
// Layout: a block holds kLanes lines; element i of lane l is at
// block[i * kLanes + l]. The row pass of a grid moves 8 rows into a block and
// back with register transposes; the column pass copies the 8-column strip
// (one contiguous run per grid row) and, where it can, writes its results
// straight into the grid rows, so the grid row stride takes the place of the
// block's element stride.
#include <cstddef>
#include <cstdint>

#include "transforms/LaneVectors.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

inline std::size_t Smaller(std::size_t a, std::size_t b) { return a < b ? a : b; }

// The bits of the values of a block OR-ed together per band of elements:
// bands[2] for elements 0 .. 3, bands[b] for 2^(b-1) .. 2^b - 1 (the
// high-pass band of the WaveLet2D level of length 2^b). The band limits are
// multiples of kW beyond the first.
constexpr std::size_t kBands = 40;

struct BandBits {
    Vd bands[kBands];
    std::size_t used = 2;  // bands[2 .. used - 1] are set

    static std::size_t First(std::size_t b) { return b == 2 ? 0 : std::size_t{1} << (b - 1); }
    static std::size_t End(std::size_t b, std::size_t n) { return Smaller(n, std::size_t{1} << b); }
    Vd All() const {
        Vd acc = Zero();
        for (std::size_t b = 2; b < used; ++b) acc = Or(acc, bands[b]);
        return acc;
    }
    // Every value +0.0.
    bool AllPositiveZero() const { return AllBitsZero(All()); }
    // Every value +0.0 or -0.0.
    bool AllZero() const { return AllBitsZero(ClearSign(All())); }
    bool BandZero(std::size_t b) const { return b < used && AllBitsZero(ClearSign(bands[b])); }
};

// Elements [0, n) of 8 whole grid rows (`rows` is the first, `cols` values
// per grid row) into a block, by tiles of kW x kW.
inline void RowsToBlock(const double* rows, std::size_t cols, std::size_t n, double* block, BandBits& bits) {
    for (std::size_t band = 2; BandBits::First(band) < n; ++band) {
        const std::size_t end = BandBits::End(band, n);
        Vd acc = Zero();
        std::size_t i = BandBits::First(band);
        for (; i + kW <= end; i += kW) {
            for (std::size_t g = 0; g < kV; ++g) {
                Vd v[kW];
                for (std::size_t r = 0; r < kW; ++r) v[r] = Load(rows + (g * kW + r) * cols + i);
                Vd any = v[0];
                for (std::size_t r = 1; r < kW; ++r) any = Or(any, v[r]);
                acc = Or(acc, any);
                TransposeTile(v);
                for (std::size_t r = 0; r < kW; ++r) Store(block + (i + r) * kLanes + g * kW, v[r]);
            }
        }
        for (; i < end; ++i) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double x = rows[l * cols + i];
                block[i * kLanes + l] = x;
                acc = Or(acc, Splat(x));
            }
        }
        bits.bands[band] = acc;
        bits.used = band + 1;
    }
}

// The inverse of RowsToBlock.
inline void BlockToRows(const double* block, double* rows, std::size_t cols, std::size_t n) {
    std::size_t i = 0;
    for (; i + kW <= n; i += kW) {
        for (std::size_t g = 0; g < kV; ++g) {
            Vd v[kW];
            for (std::size_t r = 0; r < kW; ++r) v[r] = Load(block + (i + r) * kLanes + g * kW);
            TransposeTile(v);
            for (std::size_t r = 0; r < kW; ++r) Store(rows + (g * kW + r) * cols + i, v[r]);
        }
    }
    for (; i < n; ++i) {
        for (std::size_t l = 0; l < kLanes; ++l) rows[l * cols + i] = block[i * kLanes + l];
    }
}

// Elements [0, n) of 8 whole grid columns (`first` is the top of the first)
// into a block.
inline void StripToBlock(const double* first, std::size_t cols, std::size_t n, double* block, BandBits& bits) {
    for (std::size_t band = 2; BandBits::First(band) < n; ++band) {
        const std::size_t end = BandBits::End(band, n);
        Vd acc = Zero();
        for (std::size_t i = BandBits::First(band); i < end; ++i) {
            Vd any = Zero();
            for (std::size_t q = 0; q < kV; ++q) {
                const Vd v = Load(first + i * cols + q * kW);
                any = Or(any, v);
                Store(block + i * kLanes + q * kW, v);
            }
            acc = Or(acc, any);
        }
        bits.bands[band] = acc;
        bits.used = band + 1;
    }
}

inline void BlockToStrip(const double* block, double* first, std::size_t cols, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t q = 0; q < kV; ++q) Store(first + i * cols + q * kW, Load(block + i * kLanes + q * kW));
    }
}

// Up to kLanes lines of one pass: either a whole set (8 neighbouring rows,
// or 8 neighbouring columns starting on a 64-byte boundary where the grid
// allows), or the lines left over, listed one by one.
struct LineSet {
    double* grid;
    std::size_t cols;
    bool alongColumns;
    bool whole;
    double* first;  // whole sets: element 0 of the first line
    std::size_t count;
    std::size_t start[kLanes];  // the others: element 0 of each line, from `grid`

    std::size_t Step() const { return alongColumns ? cols : 1; }

    void ToBlock(std::size_t n, double* block, BandBits& bits) const {
        if (whole) {
            if (alongColumns) {
                StripToBlock(first, cols, n, block, bits);
            } else {
                RowsToBlock(first, cols, n, block, bits);
            }
            return;
        }
        const std::size_t step = Step();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t l = 0; l < kLanes; ++l) {
                block[i * kLanes + l] = l < count ? grid[start[l] + i * step] : 0.0;
            }
        }
        for (std::size_t band = 2; BandBits::First(band) < n; ++band) {
            Vd acc = Zero();
            const double* end = block + BandBits::End(band, n) * kLanes;
            for (const double* v = block + BandBits::First(band) * kLanes; v != end; v += kW) acc = Or(acc, Load(v));
            bits.bands[band] = acc;
            bits.used = band + 1;
        }
    }

    void FromBlock(const double* block, std::size_t n) const {
        if (whole) {
            if (alongColumns) {
                BlockToStrip(block, first, cols, n);
            } else {
                BlockToRows(block, first, cols, n);
            }
            return;
        }
        const std::size_t step = Step();
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t l = 0; l < count; ++l) grid[start[l] + i * step] = block[i * kLanes + l];
        }
    }

    // Sets every element [0, n) of the lines to `value`.
    void Fill(std::size_t n, double value) const {
        const std::size_t step = Step();
        for (std::size_t l = 0; l < count; ++l) {
            double* line = whole ? first + (alongColumns ? l : l * cols) : grid + start[l];
            for (std::size_t i = 0; i < n; ++i) line[i * step] = value;
        }
    }
};

// Calls work(set) for the first `lines` rows (or columns) of a grid of `cols`
// values per row, kLanes at a time. Each line goes through one set; which
// lines share a set does not change their results.
template <class Work>
void ForEachLineSet(double* grid, std::size_t cols, bool alongColumns, std::size_t lines, Work&& work) {
    LineSet set{grid, cols, alongColumns, true, nullptr, kLanes, {}};
    const std::size_t step = alongColumns ? 1 : cols;
    // Whole column strips start where a 64-byte line of every grid row does
    // (grids come from malloc, often 16 bytes past such a boundary), so that
    // a strip reads and writes whole cache lines.
    std::size_t head = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(grid);
    if (alongColumns && cols % kLanes == 0 && address % sizeof(double) == 0) {
        head = (kLanes - address / sizeof(double) % kLanes) % kLanes;
        if (head + kLanes > lines) head = 0;
    }
    std::size_t next = head;
    for (; next + kLanes <= lines; next += kLanes) {
        set.first = grid + next * step;
        work(static_cast<const LineSet&>(set));
    }
    // The lines before `head` and after the whole sets.
    set.whole = false;
    set.count = 0;
    const auto add = [&](std::size_t line) {
        set.start[set.count++] = line * step;
        if (set.count == kLanes) {
            work(static_cast<const LineSet&>(set));
            set.count = 0;
        }
    };
    for (std::size_t line = 0; line < head; ++line) add(line);
    for (std::size_t line = next; line < lines; ++line) add(line);
    if (set.count > 0) work(static_cast<const LineSet&>(set));
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
