#pragma once
// The transform kernels behind TransformKernels.hpp, for the instruction set
// the including file is compiled for (AVX when __AVX__ is defined, else SSE2,
// else plain scalar code). Only LaneKernelsBaseline.cpp and
// LaneKernelsAvx2.cpp include this file.
//
// Rules that keep the variants exchangeable:
// - Everything here has internal linkage, and nothing here calls an inline
//   function or template from another header (the standard library
//   included): a copy of such a function compiled for AVX2 could otherwise
//   be the one the linker keeps for baseline callers. Only compiler
//   intrinsics are used.
// - Vectors hold values of independent lines (lanes), or of independent
//   elements in the element-wise passes, and every lane sees the operations
//   of the plain kernels (Daub97.cpp, WaveLet2D.cpp, Rounding.hpp) in their
//   written order, with the same operands; no sum is reordered. No products
//   are fused into sums (the build turns contraction off, and AVX2 does not
//   include FMA).
// - Vector stores may alias anything, so a loop that stores keeps what it
//   reads in locals, not behind references (a lambda capturing by reference
//   would reload its captures after every store).
//
// Layout: a block holds kLanes lines; element i of lane l is at
// block[i * kLanes + l]. The row pass of a grid moves 8 rows into a block and
// back with register transposes; the column pass copies the 8-column strip
// (one contiguous run per grid row) and, where it can, writes its results
// straight into the grid rows, so the grid row stride takes the place of the
// block's element stride.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(__AVX__)
#include <immintrin.h>
#endif

#include "transforms/ColourWeights.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

constexpr std::size_t kLanes = kKernelLanes;

// --- vector layer ------------------------------------------------------------

#if defined(__AVX__)
using Vd = __m256d;
constexpr std::size_t kW = 4;
inline Vd Load(const double* p) { return _mm256_loadu_pd(p); }
inline void Store(double* p, Vd v) { _mm256_storeu_pd(p, v); }
inline Vd Splat(double x) { return _mm256_set1_pd(x); }
inline Vd Zero() { return _mm256_setzero_pd(); }
inline Vd Add(Vd a, Vd b) { return _mm256_add_pd(a, b); }
inline Vd Sub(Vd a, Vd b) { return _mm256_sub_pd(a, b); }
inline Vd Mul(Vd a, Vd b) { return _mm256_mul_pd(a, b); }
inline Vd Div(Vd a, Vd b) { return _mm256_div_pd(a, b); }
inline Vd Or(Vd a, Vd b) { return _mm256_or_pd(a, b); }
inline Vd And(Vd a, Vd b) { return _mm256_and_pd(a, b); }
inline Vd AndNot(Vd a, Vd b) { return _mm256_andnot_pd(a, b); }
inline Vd Max(Vd a, Vd b) { return _mm256_max_pd(a, b); }
inline Vd Min(Vd a, Vd b) { return _mm256_min_pd(a, b); }
inline Vd LessThan(Vd a, Vd b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
// Truncation of values in the signed 32-bit range, through the integers (so
// a negative fraction gives +0.0, as the scalar conversion does).
inline Vd TruncateInt32Range(Vd a) { return _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(a)); }
// Truncation of values >= +0.0 (the result keeps the sign bit clear).
inline Vd TruncateNonNegative(Vd a) { return _mm256_round_pd(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
inline bool AllBitsZero(Vd a) {
    const __m256i i = _mm256_castpd_si256(a);
    return _mm256_testz_si256(i, i) != 0;
}
// kW 32-bit integer lanes: loaded from and stored to 4 * kW bytes, converted
// from and (truncating) to doubles.
inline __m128i LoadInt32Lanes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreInt32Lanes(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline Vd ToDoubles(__m128i v) { return _mm256_cvtepi32_pd(v); }
inline __m128i TruncateToInt32(Vd a) { return _mm256_cvttpd_epi32(a); }
// Transposes the kW x kW tile v[0 .. kW-1] (v[r] = row r).
inline void TransposeTile(Vd* v) {
    const Vd t0 = _mm256_unpacklo_pd(v[0], v[1]);
    const Vd t1 = _mm256_unpackhi_pd(v[0], v[1]);
    const Vd t2 = _mm256_unpacklo_pd(v[2], v[3]);
    const Vd t3 = _mm256_unpackhi_pd(v[2], v[3]);
    v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}
#elif defined(__SSE2__)
using Vd = __m128d;
constexpr std::size_t kW = 2;
inline Vd Load(const double* p) { return _mm_loadu_pd(p); }
inline void Store(double* p, Vd v) { _mm_storeu_pd(p, v); }
inline Vd Splat(double x) { return _mm_set1_pd(x); }
inline Vd Zero() { return _mm_setzero_pd(); }
inline Vd Add(Vd a, Vd b) { return _mm_add_pd(a, b); }
inline Vd Sub(Vd a, Vd b) { return _mm_sub_pd(a, b); }
inline Vd Mul(Vd a, Vd b) { return _mm_mul_pd(a, b); }
inline Vd Div(Vd a, Vd b) { return _mm_div_pd(a, b); }
inline Vd Or(Vd a, Vd b) { return _mm_or_pd(a, b); }
inline Vd And(Vd a, Vd b) { return _mm_and_pd(a, b); }
inline Vd AndNot(Vd a, Vd b) { return _mm_andnot_pd(a, b); }
inline Vd Max(Vd a, Vd b) { return _mm_max_pd(a, b); }
inline Vd Min(Vd a, Vd b) { return _mm_min_pd(a, b); }
inline Vd LessThan(Vd a, Vd b) { return _mm_cmplt_pd(a, b); }
inline Vd TruncateInt32Range(Vd a) { return _mm_cvtepi32_pd(_mm_cvttpd_epi32(a)); }
inline Vd TruncateNonNegative(Vd a) { return TruncateInt32Range(a); }
inline bool AllBitsZero(Vd a) {
    const __m128i i = _mm_castpd_si128(a);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(i, _mm_setzero_si128())) == 0xFFFF;
}
inline __m128i LoadInt32Lanes(const std::uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void StoreInt32Lanes(std::uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline Vd ToDoubles(__m128i v) { return _mm_cvtepi32_pd(v); }
inline __m128i TruncateToInt32(Vd a) { return _mm_cvttpd_epi32(a); }
inline void TransposeTile(Vd* v) {
    const Vd t0 = _mm_unpacklo_pd(v[0], v[1]);
    const Vd t1 = _mm_unpackhi_pd(v[0], v[1]);
    v[0] = t0;
    v[1] = t1;
}
#else
// Plain scalar code for other processors: one lane per "vector".
struct Vd {
    double v;
};
constexpr std::size_t kW = 1;
inline std::uint64_t Bits(double x) {
    std::uint64_t b;
    __builtin_memcpy(&b, &x, sizeof b);
    return b;
}
inline double FromBits(std::uint64_t b) {
    double x;
    __builtin_memcpy(&x, &b, sizeof x);
    return x;
}
inline Vd Load(const double* p) { return Vd{*p}; }
inline void Store(double* p, Vd v) { *p = v.v; }
inline Vd Splat(double x) { return Vd{x}; }
inline Vd Zero() { return Vd{0.0}; }
inline Vd Add(Vd a, Vd b) { return Vd{a.v + b.v}; }
inline Vd Sub(Vd a, Vd b) { return Vd{a.v - b.v}; }
inline Vd Mul(Vd a, Vd b) { return Vd{a.v * b.v}; }
inline Vd Div(Vd a, Vd b) { return Vd{a.v / b.v}; }
inline Vd Or(Vd a, Vd b) { return Vd{FromBits(Bits(a.v) | Bits(b.v))}; }
inline Vd And(Vd a, Vd b) { return Vd{FromBits(Bits(a.v) & Bits(b.v))}; }
inline Vd AndNot(Vd a, Vd b) { return Vd{FromBits(~Bits(a.v) & Bits(b.v))}; }
// As the SSE instructions: the second operand unless the first is larger
// (smaller).
inline Vd Max(Vd a, Vd b) { return Vd{a.v > b.v ? a.v : b.v}; }
inline Vd Min(Vd a, Vd b) { return Vd{a.v < b.v ? a.v : b.v}; }
inline Vd LessThan(Vd a, Vd b) { return Vd{FromBits(a.v < b.v ? ~std::uint64_t{0} : 0)}; }
inline Vd TruncateInt32Range(Vd a) { return Vd{static_cast<double>(static_cast<std::int32_t>(a.v))}; }
inline Vd TruncateNonNegative(Vd a) { return TruncateInt32Range(a); }
inline bool AllBitsZero(Vd a) { return Bits(a.v) == 0; }
inline void TransposeTile(Vd*) {}
#endif

// Vectors per block element.
constexpr std::size_t kV = kLanes / kW;
static_assert(kLanes % kW == 0, "a block element is a whole number of vectors");

inline Vd ClearSign(Vd a) { return AndNot(Splat(-0.0), a); }
// copysign(0.5, a).
inline Vd HalfWithSignOf(Vd a) { return Or(And(a, Splat(-0.0)), Splat(0.5)); }
inline Vd FiniteMask(Vd a) { return LessThan(ClearSign(a), Splat(__builtin_inf())); }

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

inline std::size_t Smaller(std::size_t a, std::size_t b) { return a < b ? a : b; }

// --- moving lines between grids and blocks -------------------------------------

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

// --- WaveLet2D -------------------------------------------------------------------
//
// In 0-based terms, the forward step of a line of length n (power of two)
// gives low[j] = sum over k = 1 .. 12 of LowPass[k] * x[(2j + k - 5) mod n]
// and high[j] the same with HighPass, each sum starting from 0.0 and taking
// its terms in the order of k. The inverse gives each sample s the terms
// LowPass[k] * low[j] and HighPass[k] * high[j] for 2j + k - 5 = s (mod n),
// in the order of j (and k), low-pass term first, also from 0.0. Away from
// the line ends (samples 6 .. n - 5) j runs over m - 3 .. m + 2 for s = 2m or
// 2m + 1, with k = 11, 9, .. 1 for even s and k = 12, 10, .. 2 for odd s;
// near the ends the order of j wraps around, and those samples take their
// terms from the caller's table.
//
// Adding a term whose coefficient is +0.0 or -0.0 never changes such a sum:
// the product is a zero, and a sum that starts at +0.0 is never -0.0 (in
// round-to-nearest, x + y is -0.0 only when both are -0.0), while s + 0.0
// and s + -0.0 are s for every other s, +0.0 and NaN included. So a level
// whose high-pass band is all zeros in every lane may leave out its
// high-pass terms, and a block of lines that are all +0.0 stays as it is.

// Independent lines of work the kernels interleave: eight sums of kW lanes.
constexpr std::size_t kPairs = kV >= 4 ? 1 : 4 / kV;

// P forward outputs j .. j + P - 1 away from the line ends: sources
// x[(2 (j + p) - 4 + k) * kLanes], x pointing at element 2j - 4.
template <std::size_t P>
inline void WaveletForwardInterior(const double* x, double* low, std::size_t lowStride, double* high,
                                   std::size_t highStride, const Vd* lowTap, const Vd* highTap) {
    Vd lo[P][kV], hi[P][kV];
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) lo[p][q] = hi[p][q] = Zero();
    }
    for (std::size_t k = 0; k < 12; ++k) {
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t q = 0; q < kV; ++q) {
                const Vd v = Load(x + (2 * p + k) * kLanes + q * kW);
                lo[p][q] = Add(lo[p][q], Mul(lowTap[k], v));
                hi[p][q] = Add(hi[p][q], Mul(highTap[k], v));
            }
        }
    }
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) {
            Store(low + p * lowStride + q * kW, lo[p][q]);
            Store(high + p * highStride + q * kW, hi[p][q]);
        }
    }
}

// A forward output near the line ends, whose sources wrap around.
inline void WaveletForwardWrapped(const double* in, std::size_t n, std::size_t j, double* low, double* high,
                                  const Vd* lowTap, const Vd* highTap) {
    const double* source[12];
    for (std::size_t k = 0; k < 12; ++k) source[k] = in + ((2 * j + k + 1 + 2 * n - 5) & (n - 1)) * kLanes;
    for (std::size_t q = 0; q < kV; ++q) {
        Vd lo = Zero(), hi = Zero();
        for (std::size_t k = 0; k < 12; ++k) {
            const Vd v = Load(source[k] + q * kW);
            lo = Add(lo, Mul(lowTap[k], v));
            hi = Add(hi, Mul(highTap[k], v));
        }
        Store(low + q * kW, lo);
        Store(high + q * kW, hi);
    }
}

// One forward level of length n >= 4 of a block at `in` (element stride
// kLanes): low-pass values to low[j * lowStride], high-pass values to
// high[j * highStride].
inline void WaveletForwardLevel(const double* in, std::size_t n, double* low, std::size_t lowStride, double* high,
                                std::size_t highStride, const double* taps) {
    const std::size_t h = n / 2;
    Vd lowTap[12], highTap[12];
    for (std::size_t k = 0; k < 12; ++k) {
        lowTap[k] = Splat(taps[1 + k]);
        highTap[k] = Splat(taps[14 + k]);
    }
    // Sources 2j - 4 .. 2j + 7 lie inside the line for j = 2 .. h - 4.
    const std::size_t interiorEnd = h >= 6 ? h - 3 : 2;
    std::size_t j = 0;
    for (; j < 2 && j < h; ++j) {
        WaveletForwardWrapped(in, n, j, low + j * lowStride, high + j * highStride, lowTap, highTap);
    }
    for (; j + kPairs <= interiorEnd; j += kPairs) {
        WaveletForwardInterior<kPairs>(in + (2 * j - 4) * kLanes, low + j * lowStride, lowStride,
                                       high + j * highStride, highStride, lowTap, highTap);
    }
    for (; j < interiorEnd; ++j) {
        WaveletForwardInterior<1>(in + (2 * j - 4) * kLanes, low + j * lowStride, lowStride, high + j * highStride,
                                  highStride, lowTap, highTap);
    }
    for (; j < h; ++j) {
        WaveletForwardWrapped(in, n, j, low + j * lowStride, high + j * highStride, lowTap, highTap);
    }
}

// Inverse samples s .. s + G - 1 from their terms in the table (G sums side
// by side, so that their additions overlap).
template <std::size_t G>
inline void WaveletInverseFromTable(const double* low, const double* high, std::size_t h, double* out,
                                    std::size_t outStride, std::size_t s, const double* taps,
                                    const WaveletTerm* terms) {
    Vd sum[G][kV];
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t q = 0; q < kV; ++q) sum[g][q] = Zero();
    }
    const WaveletTerm* t = terms + s * kWaveletTermsPerSample;
    for (std::size_t e = 0; e < kWaveletTermsPerSample; ++e) {
        for (std::size_t g = 0; g < G; ++g) {
            const WaveletTerm term = t[g * kWaveletTermsPerSample + e];
            const std::size_t j = term.source;
            const double* src = j <= h ? low + (j - 1) * kLanes : high + (j - h - 1) * kLanes;
            const Vd w = Splat(taps[term.tap]);
            for (std::size_t q = 0; q < kV; ++q) sum[g][q] = Add(sum[g][q], Mul(w, Load(src + q * kW)));
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        for (std::size_t q = 0; q < kV; ++q) Store(out + (s + g) * outStride + q * kW, sum[g][q]);
    }
}

// Samples [begin, end) from the table, two at a time.
inline void WaveletInverseRangeFromTable(const double* low, const double* high, std::size_t h, double* out,
                                         std::size_t outStride, std::size_t begin, std::size_t end,
                                         const double* taps, const WaveletTerm* terms) {
    std::size_t s = begin;
    for (; s + 2 <= end; s += 2) WaveletInverseFromTable<2>(low, high, h, out, outStride, s, taps, terms);
    if (s < end) WaveletInverseFromTable<1>(low, high, h, out, outStride, s, taps, terms);
}

// The inverse samples 2m, 2m + 1 for P pairs m .. m + P - 1 away from the line
// ends; lo and hi point at the coefficients m - 3, even at sample 2m. The
// taps: tap[0 .. 5] low-pass even, [6 .. 11] high-pass even, [12 .. 17]
// low-pass odd, [18 .. 23] high-pass odd, for the coefficients in order.
template <std::size_t P, bool HighPassZero>
inline void WaveletInversePairs(const double* lo, const double* hi, double* even, std::size_t outStride,
                                const Vd* tap) {
    Vd e[P][kV], o[P][kV];
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) e[p][q] = o[p][q] = Zero();
    }
    for (std::size_t t = 0; t < 6; ++t) {
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t q = 0; q < kV; ++q) {
                const Vd a = Load(lo + (p + t) * kLanes + q * kW);
                if constexpr (HighPassZero) {
                    e[p][q] = Add(e[p][q], Mul(tap[t], a));
                    o[p][q] = Add(o[p][q], Mul(tap[12 + t], a));
                } else {
                    const Vd b = Load(hi + (p + t) * kLanes + q * kW);
                    e[p][q] = Add(e[p][q], Mul(tap[t], a));
                    e[p][q] = Add(e[p][q], Mul(tap[6 + t], b));
                    o[p][q] = Add(o[p][q], Mul(tap[12 + t], a));
                    o[p][q] = Add(o[p][q], Mul(tap[18 + t], b));
                }
            }
        }
    }
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t q = 0; q < kV; ++q) {
            Store(even + 2 * p * outStride + q * kW, e[p][q]);
            Store(even + (2 * p + 1) * outStride + q * kW, o[p][q]);
        }
    }
}

// One inverse level of length n >= 4: low-pass coefficients at `low`,
// high-pass ones at `high` (element stride kLanes), samples to
// out[s * outStride]. `terms`: the table for this length.
template <bool HighPassZero>
void WaveletInverseLevel(const double* low, const double* high, double* out, std::size_t outStride, std::size_t n,
                         const double* taps, const WaveletTerm* terms) {
    const std::size_t h = n / 2;
    if (n < 16) {
        WaveletInverseRangeFromTable(low, high, h, out, outStride, 0, n, taps, terms);
        return;
    }
    WaveletInverseRangeFromTable(low, high, h, out, outStride, 0, 6, taps, terms);
    Vd tap[24];
    for (std::size_t t = 0; t < 6; ++t) {
        tap[t] = Splat(taps[11 - 2 * t]);
        tap[6 + t] = Splat(taps[13 + 11 - 2 * t]);
        tap[12 + t] = Splat(taps[12 - 2 * t]);
        tap[18 + t] = Splat(taps[13 + 12 - 2 * t]);
    }
    // Sample pairs 2m, 2m + 1 for m = 3 .. h - 3 share their coefficients;
    // kPairs pairs at a time, so that enough independent sums are in flight.
    std::size_t m = 3;
    for (; m + kPairs + 2 <= h; m += kPairs) {
        WaveletInversePairs<kPairs, HighPassZero>(low + (m - 3) * kLanes, high + (m - 3) * kLanes,
                                                  out + 2 * m * outStride, outStride, tap);
    }
    for (; m + 3 <= h; ++m) {
        WaveletInversePairs<1, HighPassZero>(low + (m - 3) * kLanes, high + (m - 3) * kLanes, out + 2 * m * outStride,
                                             outStride, tap);
    }
    WaveletInverseRangeFromTable(low, high, h, out, outStride, n - 4, n, taps, terms);
}

// All forward levels of a block line set of length n >= 4 at `in`; the
// results go to out[i * outStride]. `ping` and `pong` hold n / 2 elements.
inline void WaveletForwardBlock(const double* in, double* ping, double* pong, double* out, std::size_t outStride,
                                std::size_t n, const double* taps) {
    const double* cur = in;
    double* spare[2] = {ping, pong};
    int next = 0;
    for (std::size_t len = n; len >= 4; len >>= 1) {
        double* high = out + (len / 2) * outStride;
        if (len == 4) {
            WaveletForwardLevel(cur, len, out, outStride, high, outStride, taps);
        } else {
            double* low = spare[next];
            next ^= 1;
            WaveletForwardLevel(cur, len, low, kLanes, high, outStride, taps);
            cur = low;
        }
    }
}

// All inverse levels: `in` holds the coefficients (element stride kLanes),
// the samples go to out[i * outStride].
inline void WaveletInverseBlock(const double* in, double* ping, double* pong, double* out, std::size_t outStride,
                                std::size_t n, const double* taps, const WaveletTerm* terms, const BandBits& bits) {
    const double* low = in;
    double* spare[2] = {ping, pong};
    int next = 0;
    std::size_t band = 2;
    for (std::size_t len = 4; len <= n; len <<= 1, ++band) {
        const bool last = len == n;
        double* dst = last ? out : spare[next];
        next ^= 1;
        const std::size_t stride = last ? outStride : kLanes;
        const double* high = in + (len / 2) * kLanes;
        const WaveletTerm* t = terms + kWaveletTermsPerSample * (len - 4);
        if (len >= 8 && bits.BandZero(band)) {
            WaveletInverseLevel<true>(low, high, dst, stride, len, taps, t);
        } else {
            WaveletInverseLevel<false>(low, high, dst, stride, len, taps, t);
        }
        low = dst;
    }
}

// The work areas of one pass over lines of length n.
struct WaveletWork {
    double* in;
    double* ping;
    double* pong;
    double* out;
    explicit WaveletWork(double* work, std::size_t n)
        : in(work), ping(work + n * kLanes), pong(ping + (n / 2 + 1) * kLanes), out(pong + (n / 2 + 1) * kLanes) {}
};

// `source`, when given, is read in place of the grid (same layout) and the
// grid receives every line, zero lines included.
template <bool Forward>
void WaveletPass(const WaveletGrid& job, bool alongColumns, const double* source = nullptr) {
    const std::size_t n = alongColumns ? job.rows : job.cols;
    const std::size_t lines = alongColumns ? job.cols : job.rows;
    if (n < 4) {
        // Lines this short pass through unchanged.
        if (source != nullptr) {
            for (std::size_t i = 0; i < job.rows * job.cols; ++i) job.grid[i] = source[i];
        }
        return;
    }
    const WaveletWork w(job.work, n);
    ForEachLineSet(job.grid, job.cols, alongColumns, lines, [&](const LineSet& set) {
        BandBits bits;
        if (source != nullptr) {
            LineSet from = set;
            from.grid = const_cast<double*>(source);  // only read through
            if (set.whole) from.first = from.grid + (set.first - set.grid);
            from.ToBlock(n, w.in, bits);
        } else {
            set.ToBlock(n, w.in, bits);
        }
        if (bits.AllPositiveZero()) {
            // +0.0 lines transform to themselves.
            if (source != nullptr) set.FromBlock(w.in, n);
            return;
        }
        // Columns of a whole strip go straight to the grid rows.
        const bool direct = set.whole && alongColumns;
        double* out = direct ? set.first : w.out;
        const std::size_t outStride = direct ? job.cols : kLanes;
        if constexpr (Forward) {
            WaveletForwardBlock(w.in, w.ping, w.pong, out, outStride, n, job.taps);
        } else {
            WaveletInverseBlock(w.in, w.ping, w.pong, out, outStride, n, job.taps, job.inverseTerms, bits);
        }
        if (!direct) set.FromBlock(w.out, n);
    });
}

void WaveletForward(const WaveletGrid& job) {
    WaveletPass<true>(job, false);
    WaveletPass<true>(job, true);
}

void WaveletInverse(const WaveletGrid& job) {
    WaveletPass<false>(job, false, job.source);
    WaveletPass<false>(job, true);
}

// --- Daub97 ----------------------------------------------------------------------
//
// The lifting steps of Daub97.cpp fused into one sweep along the line: each
// step needs only its neighbours from the step before, so the sweep runs the
// four steps a few elements apart and every element gets the same
// operations, with the same operands in the same order, as in four passes.
// One sweep does one vector of lanes; the pointers are offset to it.

constexpr double kAlpha = -1.58615986717275;
constexpr double kBeta = -0.05297864003258;
constexpr double kGamma = 0.88293362717904;
constexpr double kDelta = 0.44350482244527;
constexpr double kEpsilon = 1.14960430535816;

struct LiftingConstants {
    Vd alpha = Splat(kAlpha), twoAlpha = Splat(2 * kAlpha);
    Vd beta = Splat(kBeta), twoBeta = Splat(2 * kBeta);
    Vd gamma = Splat(kGamma), twoGamma = Splat(2 * kGamma);
    Vd delta = Splat(kDelta), twoDelta = Splat(2 * kDelta);
    Vd epsilon = Splat(kEpsilon), minusEpsilon = Splat(-kEpsilon);
};

// Forward level of a line of n >= 2 (even) samples at x[i * xs]: the
// low-pass values to out[k * os], the high-pass ones to out[(n/2 + k) * os].
// Steps: odd += alpha (left + right), even += beta (right + left), odd +=
// gamma (left + right), even = epsilon (even + delta (right + left)), odd /=
// -epsilon; the last odd and the first even sample take twice the constant
// times their one neighbour.
inline void Daub97AnalysisLine(const double* x, std::size_t xs, double* out, std::size_t os, std::size_t n) {
    const LiftingConstants c;
    const std::size_t half = n / 2;
    double* high = out + half * os;
    if (half == 1) {
        const Vd e0 = Load(x);
        const Vd o1 = Add(Load(x + xs), Mul(c.twoAlpha, e0));
        const Vd e1 = Add(e0, Mul(c.twoBeta, o1));
        const Vd o2 = Add(o1, Mul(c.twoGamma, e1));
        Store(out, Mul(c.epsilon, Add(e1, Mul(c.twoDelta, o2))));
        Store(high, Div(o2, c.minusEpsilon));
        return;
    }
    // Names: eS[k], oS[k] are the even and odd samples 2k, 2k + 1 after step
    // S; "p" marks the one before.
    Vd e0p = Load(x), o0p = Load(x + xs);
    Vd e0 = Load(x + 2 * xs), o0 = Load(x + 3 * xs);
    Vd o1p = Add(o0p, Mul(c.alpha, Add(e0p, e0)));  // o1[0]
    Vd e1p = Add(e0p, Mul(c.twoBeta, o1p));          // e1[0]
    Vd o2p{};                                        // o2[k - 3] once k >= 3
    // Iteration k computes o1[k - 1], e1[k - 1], o2[k - 2], e2[k - 2].
    for (std::size_t k = 2; k < half; ++k) {
        e0p = e0;
        o0p = o0;
        e0 = Load(x + 2 * k * xs);
        o0 = Load(x + (2 * k + 1) * xs);
        const Vd o1 = Add(o0p, Mul(c.alpha, Add(e0p, e0)));
        const Vd e1 = Add(e0p, Mul(c.beta, Add(o1, o1p)));
        const Vd o2 = Add(o1p, Mul(c.gamma, Add(e1p, e1)));
        const Vd e2 = k == 2 ? Mul(c.epsilon, Add(e1p, Mul(c.twoDelta, o2)))
                             : Mul(c.epsilon, Add(e1p, Mul(c.delta, Add(o2, o2p))));
        Store(out + (k - 2) * os, e2);
        Store(high + (k - 2) * os, Div(o2, c.minusEpsilon));
        o1p = o1;
        e1p = e1;
        o2p = o2;
    }
    // o1[half - 1] from its mirror, then the last two outputs.
    const Vd o1 = Add(o0, Mul(c.twoAlpha, e0));
    const Vd e1 = Add(e0, Mul(c.beta, Add(o1, o1p)));
    const Vd o2 = Add(o1p, Mul(c.gamma, Add(e1p, e1)));  // o2[half - 2]
    const Vd e2 = half == 2 ? Mul(c.epsilon, Add(e1p, Mul(c.twoDelta, o2)))
                            : Mul(c.epsilon, Add(e1p, Mul(c.delta, Add(o2, o2p))));
    Store(out + (half - 2) * os, e2);
    Store(high + (half - 2) * os, Div(o2, c.minusEpsilon));
    const Vd o2last = Add(o1, Mul(c.twoGamma, e1));
    Store(out + (half - 1) * os, Mul(c.epsilon, Add(e1, Mul(c.delta, Add(o2last, o2)))));
    Store(high + (half - 1) * os, Div(o2last, c.minusEpsilon));
}

template <bool Restore>
inline void StorePair(double* x, std::size_t xs, Vd even, Vd odd) {
    if constexpr (Restore) {
        even = RestoreByteV(even);
        odd = RestoreByteV(odd);
    }
    Store(x, even);
    Store(x + xs, odd);
}

// Inverse level of a line of n >= 2 (even) values at y[i * ys] (low-pass
// half, then high-pass half): the samples to x[i * xs], with RestoreByteV
// applied when `Restore`. Steps: odd = y * -epsilon, even = even / epsilon -
// delta (right + left), odd -= gamma (left + right), even -= beta (right +
// left), odd -= alpha (left + right).
template <bool Restore>
void Daub97SynthesisLine(const double* y, std::size_t ys, double* x, std::size_t xs, std::size_t n) {
    const LiftingConstants c;
    const std::size_t half = n / 2;
    const double* yh = y + half * ys;
    Vd o0p = Mul(Load(yh), c.minusEpsilon);                      // o0[0]
    Vd e1p = Sub(Div(Load(y), c.epsilon), Mul(c.twoDelta, o0p));  // e1[0]
    if (half == 1) {
        const Vd o1 = Sub(o0p, Mul(c.twoGamma, e1p));
        const Vd e2 = Sub(e1p, Mul(c.twoBeta, o1));
        StorePair<Restore>(x, xs, e2, Sub(o1, Mul(c.twoAlpha, e2)));
        return;
    }
    Vd o0 = Mul(Load(yh + ys), c.minusEpsilon);
    Vd e1 = Sub(Div(Load(y + ys), c.epsilon), Mul(c.delta, Add(o0, o0p)));  // e1[1]
    Vd o1p = Sub(o0p, Mul(c.gamma, Add(e1p, e1)));                          // o1[0]
    Vd e2p = Sub(e1p, Mul(c.twoBeta, o1p));                                 // e2[0]
    // Iteration k computes e1[k], o1[k - 1], e2[k - 1], o2[k - 2].
    for (std::size_t k = 2; k < half; ++k) {
        o0p = o0;
        e1p = e1;
        o0 = Mul(Load(yh + k * ys), c.minusEpsilon);
        e1 = Sub(Div(Load(y + k * ys), c.epsilon), Mul(c.delta, Add(o0, o0p)));
        const Vd o1 = Sub(o0p, Mul(c.gamma, Add(e1p, e1)));
        const Vd e2 = Sub(e1p, Mul(c.beta, Add(o1, o1p)));
        StorePair<Restore>(x + 2 * (k - 2) * xs, xs, e2p, Sub(o1p, Mul(c.alpha, Add(e2p, e2))));
        o1p = o1;
        e2p = e2;
    }
    // o1[half - 1] from its mirror, then the last two pairs.
    const Vd o1 = Sub(o0, Mul(c.twoGamma, e1));
    const Vd e2 = Sub(e1, Mul(c.beta, Add(o1, o1p)));
    StorePair<Restore>(x + 2 * (half - 2) * xs, xs, e2p, Sub(o1p, Mul(c.alpha, Add(e2p, e2))));
    StorePair<Restore>(x + 2 * (half - 1) * xs, xs, e2, Sub(o1, Mul(c.twoAlpha, e2)));
}

// One pass of a pyramid level: `lines` rows (or columns) of the grid of
// length n, 8 at a time.
//
// Synthesis passes lines of zeros, of either sign, by: they come out as
// +0.0 (RestoreByteV of +0.0 with Restore). On zeros every step gives zeros,
// and in round-to-nearest a + b is -0.0 only for -0.0 + -0.0, a - b only for
// -0.0 - +0.0, and c * a has the sign of c times that of a. So: the
// high-pass values y * -epsilon are -0.0 exactly where y is +0.0; an even
// value y / epsilon - delta (o + o') is -0.0 only if y is -0.0 and one of
// its high-pass neighbours o, o' came from a -0.0; an odd value o - gamma
// (e + e') is -0.0 only if its y was +0.0; an even value e - beta (o + o')
// (beta < 0) is -0.0 only if it was -0.0 and both odd neighbours are -0.0,
// that is both its high-pass neighbours came from +0.0, which contradicts
// the first condition: never; and an odd value o - alpha (e + e') (alpha <
// 0) is -0.0 only if both even neighbours are: never. The mirrored ends have
// one neighbour in place of two and follow the same way. LaneKernelsTest
// checks this on zeros of random signs.
template <bool Analysis, bool Restore>
void Daub97Pass(double* grid, std::size_t cols, bool alongColumns, std::size_t lines, std::size_t n, double* a,
                double* b) {
    ForEachLineSet(grid, cols, alongColumns, lines, [&](const LineSet& set) {
        BandBits bits;
        set.ToBlock(n, a, bits);
        if (!Analysis && bits.AllZero()) {
            if (Restore) {
                set.Fill(n, 128.0);
            } else if (!bits.AllPositiveZero()) {
                set.Fill(n, 0.0);
            }
            return;
        }
        const bool direct = set.whole && alongColumns;
        double* out = direct ? set.first : b;
        const std::size_t os = direct ? cols : kLanes;
        for (std::size_t q = 0; q < kV; ++q) {
            if constexpr (Analysis) {
                Daub97AnalysisLine(a + q * kW, kLanes, out + q * kW, os, n);
            } else {
                Daub97SynthesisLine<Restore>(a + q * kW, kLanes, out + q * kW, os, n);
            }
        }
        if (!direct) set.FromBlock(b, n);
    });
}

void Daub97Analysis(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, double* a, double* b) {
    std::size_t h = rows, w = cols;
    for (std::int32_t level = 1; level <= levels; ++level, h >>= 1, w >>= 1) {
        Daub97Pass<true, false>(grid, cols, true, w, h, a, b);
        Daub97Pass<true, false>(grid, cols, false, h, w, a, b);
    }
}

void Daub97Synthesis(double* grid, std::size_t rows, std::size_t cols, std::int32_t levels, bool restoreBytes,
                     double* a, double* b) {
    std::size_t h = rows >> (levels - 1), w = cols >> (levels - 1);
    for (std::int32_t level = 1; level <= levels; ++level, h <<= 1, w <<= 1) {
        Daub97Pass<false, false>(grid, cols, false, h, w, a, b);
        // The last column pass writes every value of the grid once.
        if (level == levels && restoreBytes) {
            Daub97Pass<false, true>(grid, cols, true, w, h, a, b);
        } else {
            Daub97Pass<false, false>(grid, cols, true, w, h, a, b);
        }
    }
}

// --- element-wise passes -------------------------------------------------------------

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
inline void StoreLowBytes(std::uint8_t* p, Vd whole) { *p = static_cast<std::uint8_t>(static_cast<std::int32_t>(whole.v)); }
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

// --- colour conversion -------------------------------------------------------------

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
    return Channels{{Vd{static_cast<double>(pixels[0])}, Vd{static_cast<double>(pixels[1])},
                     Vd{static_cast<double>(pixels[2])}}};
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

constexpr TransformKernels kLaneKernels{&WaveletForward,     &WaveletInverse,    &Daub97Analysis,
                                        &Daub97Synthesis,    &RoundToWholeValues, &RestoreByteValues,
                                        &RoundToLowByteValues, &RgbToYCbCr,      &YCbCrToRgb};

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
