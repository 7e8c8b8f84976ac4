#pragma once
// The arithmetic coder, its two-symbol model and its bit stream as one value
// held in local variables for the length of a coding run (internal to
// src/coding). The SPIHT walks store into their lists every few symbols;
// through pointers the coder's state would be reloaded after each such store,
// as a local the compiler keeps it in registers. The coded bits and the
// decoded symbols are exactly those of ArithmeticCoder and BitStream, and so
// is the state Store leaves behind after a run that ended Ok or BufferFull;
// after EndOfData the decoder is finished and its state is of no use. Load
// and Store move the state from and back to the shared objects.
#include <bit>
#include <cstdint>

#include "coding/ArithmeticCoder.hpp"
#include "coding/BitStream.hpp"
#include "coding/CodingStatus.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// The model's counts as UpdateModel keeps them: weight of symbol 0 and the
// total. The first entry of the table is 0 from the first halving on.
struct LocalModel {
    std::int32_t weight0 = 1;
    std::int32_t total = 2;
    bool halved = false;

    static LocalModel Load(const ArithmeticCoder& ac) { return LocalModel{ac.cum_freq[1], ac.cum_freq[2], false}; }
    void Store(ArithmeticCoder& ac) const {
        if (halved) ac.cum_freq[0] = 0;
        ac.cum_freq[1] = weight0;
        ac.cum_freq[2] = total;
    }
    // UpdateModel with the table {0, weight0, total}.
    void Update(std::int32_t symbol) {
        if (symbol == 0) ++weight0;
        ++total;
        if (total >= 128) {
            halved = true;
            weight0 /= 2;
            if (weight0 <= 0) weight0 = 1;
            total /= 2;
            if (total <= weight0) total = weight0 + 1;
        }
    }
};

// The coding interval and the model, as both directions keep them.
struct LocalInterval {
    std::int32_t low = 0;
    std::int32_t high = 0;
    LocalModel model;

    static LocalInterval Load(const ArithmeticCoder& ac) {
        return LocalInterval{ac.low, ac.high, LocalModel::Load(ac)};
    }
    void Store(ArithmeticCoder& ac) const {
        ac.low = low;
        ac.high = high;
        model.Store(ac);
    }
    // Narrows the interval to the part of `symbol` (non-zero: 1).
    void Narrow(std::int32_t symbol) {
        const std::int32_t q = ArithmeticCoder::SplitPoint(high - low + 1, model.weight0, model.total);
        if (symbol != 0) {
            low += q;
        } else {
            high = low + q - 1;
        }
    }
};

class LocalEncoder {
public:
    static LocalEncoder Load(const ArithmeticCoder& ac, const BitStream& bs) {
        LocalEncoder e;
        e.interval_ = LocalInterval::Load(ac);
        e.pending_ = ac.bits_to_follow;
        e.start_ = bs.start;
        e.current_ = bs.current;
        // The bits of a partly filled byte are held again.
        const int partial = 8 - std::bit_width(static_cast<std::uint32_t>(bs.bit_mask) & 0xFFu);
        e.held_ = partial == 0 ? 0 : static_cast<std::uint64_t>(bs.byte_buffer & 0xFF) >> (8 - partial);
        e.heldCount_ = partial;
        e.room_ = bs.current < bs.end ? 8 * static_cast<std::uint64_t>(bs.end - bs.current) - partial : 0;
        return e;
    }
    // Stores the whole held bytes; the rest becomes the partly filled byte.
    void Store(ArithmeticCoder& ac, BitStream& bs) {
        interval_.Store(ac);
        ac.bits_to_follow = pending_;
        while (heldCount_ >= 8) {
            heldCount_ -= 8;
            *current_++ = static_cast<std::uint8_t>(held_ >> heldCount_);
        }
        held_ &= (std::uint64_t{1} << heldCount_) - 1;
        bs.current = current_;
        bs.byte_buffer = static_cast<std::int32_t>(held_ << (8 - heldCount_));
        bs.bit_mask = 0x80 >> heldCount_;
    }

    // EncodeSymbol, then UpdateModel when the symbol was coded.
    CodingStatus Encode(std::int32_t symbol) {
        interval_.Narrow(symbol);
        if (Steps() == BufferFull) return BufferFull;
        interval_.model.Update(symbol);
        return Ok;
    }

    // Bits stored or held.
    std::uint64_t BitsWritten() const {
        return 8 * static_cast<std::uint64_t>(current_ - start_) + static_cast<std::uint64_t>(heldCount_);
    }
    // Opposite bits owed after the next settled bit.
    std::int32_t PendingBits() const { return pending_; }

private:
    // The plain coder's renormalisation.
    CodingStatus Steps() {
        std::int32_t& low = interval_.low;
        std::int32_t& high = interval_.high;
        for (;;) {
            if (high < 0x8000) {
                if (BitPlusFollow(0) == BufferFull) return BufferFull;
            } else if (low >= 0x8000) {
                if (BitPlusFollow(1) == BufferFull) return BufferFull;
                low -= 0x8000;
                high -= 0x8000;
            } else if (low >= 0x4000 && high < 0xC000) {
                ++pending_;
                low -= 0x4000;
                high -= 0x4000;
            } else {
                return Ok;
            }
            low = 2 * low;
            high = 2 * high + 1;
        }
    }
    // `bit` and the owed opposite bits. They are appended together when they
    // fit; otherwise one at a time up to the end of the buffer, as the plain
    // coder writes them.
    CodingStatus BitPlusFollow(std::int32_t bit) {
        if (pending_ < 32 && static_cast<std::uint64_t>(pending_) < room_) {
            const int count = pending_ + 1;
            // bit 1 then zeros is 1 << pending; bit 0 then ones is (1 << pending) - 1.
            const std::uint64_t bits = (std::uint64_t{1} << pending_) - 1 + static_cast<std::uint64_t>(bit);
            Append(bits, count);
            pending_ = 0;
            return Ok;
        }
        if (room_ == 0) return BufferFull;
        Append(static_cast<std::uint64_t>(bit), 1);
        for (; pending_ > 0; --pending_) {
            if (room_ == 0) return BufferFull;
            Append(static_cast<std::uint64_t>(1 - bit), 1);
        }
        return Ok;
    }
    // Holds `count` <= 32 bits that fit the room; four whole bytes are stored
    // once 32 bits are held.
    void Append(std::uint64_t bits, int count) {
        held_ = (held_ << count) | bits;
        heldCount_ += count;
        room_ -= static_cast<std::uint64_t>(count);
        if (heldCount_ >= 32) {
            heldCount_ -= 32;
            const auto word = static_cast<std::uint32_t>(held_ >> heldCount_);
            current_[0] = static_cast<std::uint8_t>(word >> 24);
            current_[1] = static_cast<std::uint8_t>(word >> 16);
            current_[2] = static_cast<std::uint8_t>(word >> 8);
            current_[3] = static_cast<std::uint8_t>(word);
            current_ += 4;
        }
    }

    LocalInterval interval_;
    std::int32_t pending_ = 0;
    std::uint8_t* start_ = nullptr;
    std::uint8_t* current_ = nullptr;  // next byte to store
    std::uint64_t held_ = 0;           // bits not yet stored: the low heldCount_ ones, oldest first
    int heldCount_ = 0;                // below 32 between appends
    std::uint64_t room_ = 0;           // bits that still fit behind the held ones
};

class LocalDecoder {
public:
    static LocalDecoder Load(const ArithmeticCoder& ac, const BitStream& bs) {
        LocalDecoder d;
        d.interval_ = LocalInterval::Load(ac);
        d.value_ = ac.value;
        d.current_ = bs.current;
        d.end_ = bs.end;
        // The unread bits of a partly read byte come first.
        if (bs.bit_mask != 0) {
            const int bits = std::bit_width(static_cast<std::uint32_t>(bs.bit_mask) & 0xFFu);
            const std::uint64_t rest = static_cast<std::uint64_t>(bs.byte_buffer) & ((std::uint64_t{1} << bits) - 1);
            d.window_ = bits == 0 ? 0 : rest << (64 - bits);
            d.available_ = bits;
        }
        d.Refill();
        return d;
    }
    // The stream's position as BitStream keeps it: the byte holding the
    // next bit is loaded with its mask, or no byte is loaded after a whole one.
    void Store(ArithmeticCoder& ac, BitStream& bs) const {
        interval_.Store(ac);
        ac.value = value_;
        const int whole = available_ / 8, partial = available_ % 8;
        const std::uint8_t* next = current_ - whole;  // past the byte of the next bit
        if (partial == 0) {
            bs.current = const_cast<std::uint8_t*>(next);  // a stream being read is never stored through
            bs.bit_mask = 0;
            if (next != bs.start) bs.byte_buffer = next[-1];
        } else {
            bs.current = const_cast<std::uint8_t*>(next);
            bs.byte_buffer = next[-1];
            bs.bit_mask = 1 << (partial - 1);
        }
    }

    // DecodeSymbol, then UpdateModel when the symbol was decoded. On
    // EndOfData the symbol is stored but must not be used, and the coder is
    // finished. The renormalisation steps are the plain decoder's; their bits
    // come from a window of up to 64 stream bits, refilled a byte at a time.
    CodingStatus Decode(std::int32_t& symbol) {
        std::int32_t& low = interval_.low;
        std::int32_t& high = interval_.high;
        const LocalModel& model = interval_.model;
        const std::int32_t scaled = (value_ - low + 1) * model.total - 1;
        symbol = scaled >= model.weight0 * (high - low + 1) ? 1 : 0;
        interval_.Narrow(symbol);
        for (;;) {
            if (high < 0x8000) {
            } else if (low >= 0x8000) {
                value_ -= 0x8000;
                low -= 0x8000;
                high -= 0x8000;
            } else if (low >= 0x4000 && high < 0xC000) {
                value_ -= 0x4000;
                low -= 0x4000;
                high -= 0x4000;
            } else {
                break;
            }
            low = 2 * low;
            high = 2 * high + 1;
            if (available_ == 0) {
                Refill();
                if (available_ == 0) return EndOfData;
            }
            value_ = 2 * value_ + static_cast<std::int32_t>(window_ >> 63);
            window_ <<= 1;
            --available_;
        }
        interval_.model.Update(symbol);
        return Ok;
    }

private:
    // Loads whole bytes behind the unread bits while they fit the window.
    void Refill() {
        while (available_ <= 56 && current_ < end_) {
            window_ |= static_cast<std::uint64_t>(*current_++) << (56 - available_);
            available_ += 8;
        }
    }

    LocalInterval interval_;
    std::int32_t value_ = 0;
    const std::uint8_t* current_ = nullptr;  // next byte to load into the window
    const std::uint8_t* end_ = nullptr;
    std::uint64_t window_ = 0;  // unread bits, the next one at the top
    int available_ = 0;         // unread bits in the window
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
