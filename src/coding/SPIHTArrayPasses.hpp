#pragma once
// The SPIHT walk over index arrays (internal to src/coding): the order of
// symbols is exactly that of the list-based passes in SPIHT.hpp, without a
// heap node per entry. The encoder's set tests are lookups in a table of
// per-node descendant maxima built once per encoding, or, for comparison,
// rescans of the subtree through SPIHT::IsNodeSignificant.
#include <cstdint>

#include "coding/ArithmeticCoder.hpp"
#include "coding/BitStream.hpp"
#include "coding/GrowArray.hpp"
#include "coding/LocalArithmeticCoder.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// Sizes of a grid that meets the coder's requirements, with the bounds the
// tree rules need.
struct SPIHTGeometry {
    SPIHTGeometry(std::int32_t rows, std::int32_t cols, std::int32_t levels);
    std::int32_t rows, cols, levels;
    std::int32_t lowRows, lowCols;          // low-pass band
    std::int32_t halfRows, halfCols;        // nodes below these have children (outside the low-pass band)
    std::int32_t quarterRows, quarterCols;  // ... and grandchildren
    std::size_t count;                      // rows * cols

    bool HasChildren(std::int32_t r, std::int32_t c) const {
        return !(r < lowRows && c < lowCols) && r < halfRows && c < halfCols;
    }
};

class ArraySPIHTEncoder {
public:
    // rowTable is only used when fastSets is false.
    ArraySPIHTEncoder(const double* data, const SPIHTGeometry& g, bool fastSets, const double* const* rowTable);
    // Working storage and, for fast set tests, the table of maxima. NoMemory on failure.
    CodingStatus Create();
    // All passes from `threshold` down; Ok, BufferFull or NoMemory.
    CodingStatus Run(std::int32_t threshold, BitStream* bs, ArithmeticCoder* ac);
    // Symbols coded so far.
    std::int64_t symbols() const { return symbols_; }

    // Walk interface (see SPIHTArrayPasses.cpp). A coefficient's LIP entry
    // is its integer magnitude with the sign in bit 31 (set unless x > 0),
    // so the sorting pass never goes back to the grid: |x| >= T exactly when
    // the integer part of |x| is, T being an integer.
    static constexpr bool kEncoding = true;
    static constexpr std::uint32_t kNegative = 0x80000000u;
    using Coder = LocalEncoder;
    CodingStatus Symbol(Coder& coder, std::int32_t& bit) { return Code(coder, bit); }
    std::uint32_t EntryOf(std::uint32_t index) const;
    bool Significant(std::uint32_t entry, std::int32_t threshold) const {
        return (entry & ~kNegative) >= static_cast<std::uint32_t>(threshold);
    }
    bool Negative(std::uint32_t entry) const { return (entry & kNegative) != 0; }
    bool SetA(std::int32_t r, std::int32_t c, std::int32_t threshold) const;
    bool SetB(std::int32_t r, std::int32_t c, std::int32_t threshold) const;
    // After the sign symbol of a coefficient found significant.
    bool AddSignificant(const Coder& coder, std::uint32_t index, std::int32_t negative, std::int32_t threshold);
    GrowArray<std::uint32_t>& lip() { return lip_; }
    GrowArray<std::uint32_t>& lis() { return lis_; }
    CodingStatus Refinement(Coder& coder, std::int32_t t);

protected:
    CodingStatus Code(Coder& coder, std::int32_t bit) {
        const CodingStatus s = coder.Encode(bit);
        symbols_ += s == Ok;
        return s;
    }

    const double* data_;
    SPIHTGeometry g_;
    bool fastSets_;
    const double* const* rowTable_;
    std::int64_t symbols_ = 0;
    GrowArray<std::uint32_t> lip_;  // entries (magnitude and sign)
    GrowArray<std::uint32_t> lsp_;  // integer magnitudes, in LSP order
    GrowArray<std::uint32_t> lis_;  // packed entries
    // Largest integer magnitude among the descendants of each node with
    // children, over the halfRows x halfCols block.
    GrowArray<std::uint32_t> maxima_;
};

class ArraySPIHTDecoder {
public:
    ArraySPIHTDecoder(double* data, const SPIHTGeometry& g);
    CodingStatus Create();
    // All passes from `threshold` down; Ok, EndOfData or NoMemory. The
    // coefficients decoded so far are in the grid afterwards (the caller
    // clears it first).
    CodingStatus Run(std::int32_t threshold, BitStream* bs, ArithmeticCoder* ac);
    std::int64_t symbols() const { return symbols_; }

    // A coefficient's LIP entry is its index in the grid.
    static constexpr bool kEncoding = false;
    using Coder = LocalDecoder;
    CodingStatus Symbol(Coder& coder, std::int32_t& bit) {
        const CodingStatus s = coder.Decode(bit);
        symbols_ += s == Ok;
        return s;
    }
    std::uint32_t EntryOf(std::uint32_t index) const { return index; }
    bool Significant(std::uint32_t, std::int32_t) const { return false; }
    bool Negative(std::uint32_t) const { return false; }
    bool SetA(std::int32_t, std::int32_t, std::int32_t) const { return false; }
    bool SetB(std::int32_t, std::int32_t, std::int32_t) const { return false; }
    bool AddSignificant(const Coder& coder, std::uint32_t index, std::int32_t negative, std::int32_t threshold);
    GrowArray<std::uint32_t>& lip() { return lip_; }
    GrowArray<std::uint32_t>& lis() { return lis_; }
    CodingStatus Refinement(Coder& coder, std::int32_t t);

private:
    struct Entry {
        std::uint32_t index;
        std::int32_t value;
    };

    double* data_;
    SPIHTGeometry g_;
    std::int64_t symbols_ = 0;
    GrowArray<std::uint32_t> lip_;
    GrowArray<Entry> lsp_;
    GrowArray<std::uint32_t> lis_;
};

// The recording encoder's arrays between encodings: its records, and the
// memory of its lists and maxima, which the next encoding works in.
struct RecorderStorage {
    GrowArray<std::uint32_t> lip{0}, lsp{0}, lis{0}, maxima{0}, entries{0}, events{0}, eventsAtBytes{0};
    GrowArray<std::uint8_t> planes{0};

    std::size_t bytes() const {
        return lip.bytes() + lsp.bytes() + lis.bytes() + maxima.bytes() + entries.bytes() + events.bytes() +
               eventsAtBytes.bytes() + planes.bytes();
    }
};

// The encoder's walk that also records what a decoder of each prefix of the
// stream rebuilds. An event is a symbol that sets a coefficient in the
// decoder: its sign (the coefficient becomes +-(T + T/2)) or one of its
// refinement bits. Events are kept in coding order as coefficient indices,
// with, per count c of coded bytes, the number of events a decoder given c
// bytes completes: it reads 16 bits at start and one per renormalisation
// step, as many as the encoder made, so it decodes exactly the symbols whose
// last bit lies within the first 8c bits.
class RecordingSPIHTEncoder : public ArraySPIHTEncoder {
public:
    RecordingSPIHTEncoder(const double* data, const SPIHTGeometry& g);
    // Working in the arrays of `storage` (left empty until ReturnStorage).
    RecordingSPIHTEncoder(const double* data, const SPIHTGeometry& g, RecorderStorage& storage);
    CodingStatus Create();
    // Every array back to `storage`: the records (entries, planes, events,
    // eventsAtBytes, see below) and the lists and maxima, whose memory serves
    // the next encoding.
    void ReturnStorage(RecorderStorage& storage);
    CodingStatus Run(std::int32_t threshold, BitStream* bs, ArithmeticCoder* ac);

    // LIP and LSP entries are grid indices; the entry table holds what the
    // plain encoder keeps in them.
    std::uint32_t EntryOf(std::uint32_t index) const { return index; }
    bool Significant(std::uint32_t index, std::int32_t threshold) const {
        return (entries_[index] & ~kNegative) >= static_cast<std::uint32_t>(threshold);
    }
    bool Negative(std::uint32_t index) const { return (entries_[index] & kNegative) != 0; }
    bool AddSignificant(const Coder& coder, std::uint32_t index, std::int32_t negative, std::int32_t threshold);
    CodingStatus Refinement(Coder& coder, std::int32_t t);

    // False when recording ran out of memory (the walk then ends with NoMemory).
    bool recorded() const { return recorded_; }

private:
    // Appends an event whose symbol was just coded; false when the records
    // cannot be held.
    bool RecordEvent(const Coder& coder, std::uint32_t index);

    // The records: per coefficient its integer magnitude with the sign in bit
    // 31 and the log2 of the threshold at which it became significant; the
    // events in coding order; and per count c of coded bytes the events
    // completed with c bytes, for c below its size (every recorded event from
    // there on).
    GrowArray<std::uint32_t> entries_;
    GrowArray<std::uint8_t> planes_;
    GrowArray<std::uint32_t> events_;
    GrowArray<std::uint32_t> eventsAtBytes_;
    bool recorded_ = true;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
