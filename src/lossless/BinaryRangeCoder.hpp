#pragma once
// A binary range coder with 32-bit range and carry propagation through a
// cached byte (the coder of LZMA): adaptive bits with 11-bit probabilities
// that move by 1/32 of their distance after each bit, and bits of
// probability one half. The decoder reads exactly the bytes the encoder
// wrote: five at the start, one at each renormalisation; a read past the end
// of its input yields zero and is counted, so a caller can refuse a stream
// that was too short or too long.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

// Probability of a 0 bit in units of 2^-11.
using BitProbability = std::uint16_t;
inline constexpr int kProbabilityBits = 11;
inline constexpr BitProbability kEvenProbability = 1u << (kProbabilityBits - 1);
inline constexpr int kAdaptShift = 5;
inline constexpr std::uint32_t kRangeTop = 1u << 24;

// The probability after a bit: 1/32 of the way toward 2^11 after a 0,
// toward 0 after a 1 (both rounded down).
inline BitProbability Adapted(BitProbability p, bool one) {
    const unsigned afterZero = p + (((1u << kProbabilityBits) - p) >> kAdaptShift);
    const unsigned afterOne = p - (p >> kAdaptShift);
    return static_cast<BitProbability>(one ? afterOne : afterZero);
}

class RangeEncoder {
public:
    explicit RangeEncoder(std::vector<std::uint8_t>& out) : out_(out) {}

    // Without branches on the bit, which is the unpredictable part.
    void Bit(BitProbability& p, unsigned bit) {
        const std::uint32_t bound = (range_ >> kProbabilityBits) * p;
        const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit != 0);  // all ones for a 1
        low_ += bound & one;
        range_ = (bound & ~one) | ((range_ - bound) & one);
        p = Adapted(p, bit != 0);
        while (range_ < kRangeTop) {
            range_ <<= 8;
            ShiftLow();
        }
    }
    // The `count` low bits of `bits`, most significant first, at probability one half.
    void EvenBits(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            range_ >>= 1;
            if ((bits >> i) & 1u) low_ += range_;
            while (range_ < kRangeTop) {
                range_ <<= 8;
                ShiftLow();
            }
        }
    }
    void Finish() {
        for (int i = 0; i < 5; ++i) ShiftLow();
    }

private:
    void ShiftLow() {
        if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            const auto carry = static_cast<std::uint8_t>(low_ >> 32);
            std::uint8_t pending = cache_;
            do {
                out_.push_back(static_cast<std::uint8_t>(pending + carry));
                pending = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<std::uint8_t>(low_ >> 24);
        }
        ++cacheSize_;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<std::uint8_t>& out_;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint8_t cache_ = 0;
    std::uint64_t cacheSize_ = 1;
};

class RangeDecoder {
public:
    RangeDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
        for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | Next();
    }

    unsigned Bit(BitProbability& p) {
        const std::uint32_t bound = (range_ >> kProbabilityBits) * p;
        const unsigned bit = code_ >= bound ? 1u : 0u;
        const std::uint32_t one = 0u - bit;
        code_ -= bound & one;
        range_ = (bound & ~one) | ((range_ - bound) & one);
        p = Adapted(p, bit != 0);
        while (range_ < kRangeTop) {
            range_ <<= 8;
            code_ = (code_ << 8) | Next();
        }
        return bit;
    }
    std::uint32_t EvenBits(int count) {
        std::uint32_t bits = 0;
        for (int i = 0; i < count; ++i) {
            range_ >>= 1;
            unsigned bit = 0;
            if (code_ >= range_) {
                code_ -= range_;
                bit = 1;
            }
            bits = (bits << 1) | bit;
            while (range_ < kRangeTop) {
                range_ <<= 8;
                code_ = (code_ << 8) | Next();
            }
        }
        return bits;
    }
    // Every byte was read, none past the end, and the stream began with the
    // zero byte every encoder writes first.
    bool ReadExactly() const { return pos_ == size_ && size_ >= 5 && data_[0] == 0; }
    // A read went past the end: no stream of an encoder does that.
    bool PastEnd() const { return pos_ > size_; }

private:
    std::uint32_t Next() { return pos_ < size_ ? data_[pos_++] : (++pos_, 0u); }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint32_t code_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
