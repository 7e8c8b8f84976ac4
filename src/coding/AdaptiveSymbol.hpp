#pragma once
// One coded decision of the SPIHT passes: a symbol through the arithmetic
// coder, followed by the model update when it was coded (internal to
// src/coding).
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "coding/ArithmeticCoder.hpp"
#include "coding/SPIHTLimits.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// A bit stream over a byte range with its coder and model table, set up for
// one coding run in either direction.
struct SymbolChannel {
    BitStream bs;
    std::int32_t model[3] = {0, 1, 2};
    ArithmeticCoder ac;

    SymbolChannel() { ac.cum_freq = model; }
    SymbolChannel(const SymbolChannel&) = delete;
    SymbolChannel& operator=(const SymbolChannel&) = delete;

    void StartWriting(std::uint8_t* start, std::int32_t size) {
        bs.start = start;
        bs.size = size;
        BitStream::InitWriteBits(&bs);
        ArithmeticCoder::InitModel(&ac);
        ArithmeticCoder::InitEncoder(&ac);
    }
    // EndOfData when fewer than 16 bits are there.
    CodingStatus StartReading(const std::uint8_t* start, std::int32_t size) {
        bs.start = const_cast<std::uint8_t*>(start);  // reading never stores through it
        bs.size = size;
        BitStream::InitReadBits(&bs);
        ArithmeticCoder::InitModel(&ac);
        return ArithmeticCoder::InitDecoder(&ac, &bs);
    }
    // Termination and flush; the bytes stored so far.
    std::int32_t Finish() {
        ArithmeticCoder::DoneEncoder(&ac, &bs);
        BitStream::FlushBits(&bs);
        return static_cast<std::int32_t>(bs.current - bs.start);
    }
};

inline CodingStatus EncodeAdaptive(ArithmeticCoder* ac, BitStream* bs, std::int32_t symbol) {
    const CodingStatus s = ArithmeticCoder::EncodeSymbol(ac, bs, symbol);
    if (s == Ok) ArithmeticCoder::UpdateModel(ac, symbol);
    return s;
}

inline CodingStatus DecodeAdaptive(ArithmeticCoder* ac, BitStream* bs, std::int32_t& symbol) {
    const CodingStatus s = ArithmeticCoder::DecodeSymbol(ac, bs, symbol);
    if (s == Ok) ArithmeticCoder::UpdateModel(ac, symbol);
    return s;
}

// Integer part of |x| as the refinement bits see it (clamped for magnitudes
// the entry points refuse; NaN gives 0).
inline std::int32_t IntegerMagnitude(double x) {
    const double a = std::fabs(x);
    if (!(a < kMagnitudeLimit)) return a == a ? kMaxMagnitude : 0;
    return static_cast<std::int32_t>(a);
}

// Largest integer magnitude of the grid, or false when a coefficient is not
// finite or reaches 2^31.
inline bool LargestMagnitude(const double* data, std::size_t count, std::uint32_t& largest) {
    largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double a = std::fabs(data[i]);
        if (!(a < kMagnitudeLimit)) return false;
        if (a > largest) largest = static_cast<std::uint32_t>(a);
    }
    return true;
}

// A decoded coefficient back as an integer (truncated toward zero, clamped).
inline std::int32_t IntegerValue(double x) {
    if (!(std::fabs(x) < kMagnitudeLimit)) return x != x ? 0 : x > 0 ? kMaxMagnitude : -kMaxMagnitude;
    return static_cast<std::int32_t>(x);
}

// One refinement step of a decoded value with interval width t and bit b.
inline std::int32_t Refine(std::int32_t v, std::int32_t t, std::int32_t b) {
    v = v > 0 ? v - t : v + t;
    if (b == 1) v = v > 0 ? v + t : v - t;
    return v > 0 ? v + (t >> 1) : v - (t >> 1);
}

// Refine for a value whose magnitude exceeds t, as every significant
// coefficient's does (it starts at T + T/2 and refinements use t < T, each
// leaving more than t / 2 above the next one's width): the magnitude moves by
// t/2 - t, or by t/2 when b is 1, and the sign stays. Without branches, as
// the signs and bits are random.
inline std::int32_t RefineSignificant(std::int32_t v, std::int32_t t, std::int32_t b) {
    const std::int32_t step = (t >> 1) - (b == 1 ? 0 : t);
    const std::int32_t sign = v >> 31;  // 0 or -1
    return v + ((step ^ sign) - sign);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
