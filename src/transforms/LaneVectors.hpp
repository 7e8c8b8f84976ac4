#pragma once
// The vector layer of the lane kernels: kW doubles per vector (AVX when
// __AVX__ is defined, else SSE2, else plain scalar code), kByteW bytes per
// byte vector, and the operations every stage is written against.
//
// Part of the lane kernels: only LaneKernels.hpp includes this file, and
// the rules written there hold here.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) || defined(__AVX__)
#include <immintrin.h>
#endif

#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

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

// Byte lanes: kByteW bytes per vector, compared into masks of one bit per
// byte (bit i for byte i). 256 bits wide needs AVX2, not only AVX.
#if defined(__AVX2__)
using Vb = __m256i;
constexpr std::size_t kByteW = 32;
inline Vb LoadBytes(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline Vb ZeroBytes() { return _mm256_setzero_si256(); }
inline std::uint32_t EqualBytesMask(Vb a, Vb b) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)));
}
#elif defined(__SSE2__)
using Vb = __m128i;
constexpr std::size_t kByteW = 16;
inline Vb LoadBytes(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline Vb ZeroBytes() { return _mm_setzero_si128(); }
inline std::uint32_t EqualBytesMask(Vb a, Vb b) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
}
#else
using Vb = std::uint8_t;
constexpr std::size_t kByteW = 1;
inline Vb LoadBytes(const std::uint8_t* p) { return *p; }
inline Vb ZeroBytes() { return 0; }
inline std::uint32_t EqualBytesMask(Vb a, Vb b) { return a == b ? 1u : 0u; }
#endif
// Every bit of a byte mask set.
constexpr std::uint32_t kAllBytesMask = kByteW == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << kByteW) - 1;

// Vectors per block element.
constexpr std::size_t kV = kLanes / kW;
static_assert(kLanes % kW == 0, "a block element is a whole number of vectors");

inline Vd ClearSign(Vd a) { return AndNot(Splat(-0.0), a); }
// copysign(0.5, a).
inline Vd HalfWithSignOf(Vd a) { return Or(And(a, Splat(-0.0)), Splat(0.5)); }
inline Vd FiniteMask(Vd a) { return LessThan(ClearSign(a), Splat(__builtin_inf())); }

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
