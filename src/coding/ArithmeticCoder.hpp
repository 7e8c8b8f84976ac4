#pragma once
// Adaptive binary arithmetic coder with 16-bit integer registers: interval
// doubling with pending opposite bits (Witten, Neal and Cleary), a termination
// that writes all 16 bits of `low`, and a two-symbol model whose counts are
// halved at a total of 128.
//
// EncodeSymbol and DecodeSymbol never change the model; the owner calls
// UpdateModel after every symbol that was coded with status Ok. Operations are
// static and take the coder as an explicit first argument.
#include <array>
#include <cstdint>

#include "coding/BitStream.hpp"
#include "coding/CodingStatus.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class ArithmeticCoder {
public:
    std::int32_t low = 0;              // lower end of the interval, 0 to 0xFFFF
    std::int32_t high = 0;             // upper end (inclusive), 0 to 0xFFFF
    std::int32_t value = 0;            // decoder: the 16 code bits under the interval
    std::int32_t bits_to_follow = 0;   // encoder: opposite bits owed after the next bit
    std::int32_t* cum_freq = nullptr;  // model {0, weight of 0, total}; owned by the coder's owner

    // Sets the model to {0, 1, 2}.
    static void InitModel(ArithmeticCoder* ac) {
        ac->cum_freq[0] = 0;
        ac->cum_freq[1] = 1;
        ac->cum_freq[2] = 2;
    }

    // Counts one occurrence of `symbol` (non-zero counts as 1) and halves the
    // counts when the total reaches 128, keeping every weight at least 1.
    static void UpdateModel(ArithmeticCoder* ac, std::int32_t symbol) {
        std::int32_t* f = ac->cum_freq;
        if (symbol == 0) ++f[1];
        ++f[2];
        if (f[2] >= 128) {
            f[0] = 0;
            for (int i = 1; i <= 2; ++i) {
                f[i] /= 2;
                if (f[i] <= f[i - 1]) f[i] = f[i - 1] + 1;
            }
        }
    }

    static void InitEncoder(ArithmeticCoder* ac) {
        ac->low = 0;
        ac->high = 0xFFFF;
        ac->bits_to_follow = 0;
        ac->value = 0;
    }

    // Writes `bit` and then the owed opposite bits.
    static CodingStatus BitPlusFolow(ArithmeticCoder* ac, BitStream* bs, std::int32_t bit) {
        if (BitStream::WriteBit(bs, bit) == BufferFull) return BufferFull;
        for (; ac->bits_to_follow > 0; --ac->bits_to_follow) {
            if (BitStream::WriteBit(bs, 1 - bit) == BufferFull) return BufferFull;
        }
        return Ok;
    }

    // Narrows the interval to `symbol` (non-zero codes 1) and emits the bits
    // that are settled. On BufferFull the coder is finished.
    static CodingStatus EncodeSymbol(ArithmeticCoder* ac, BitStream* bs, std::int32_t symbol) {
        Narrow(ac, symbol != 0);
        for (;;) {
            if (ac->high < 0x8000) {
                if (BitPlusFolow(ac, bs, 0) == BufferFull) return BufferFull;
            } else if (ac->low >= 0x8000) {
                if (BitPlusFolow(ac, bs, 1) == BufferFull) return BufferFull;
                ac->low -= 0x8000;
                ac->high -= 0x8000;
            } else if (ac->low >= 0x4000 && ac->high < 0xC000) {
                ++ac->bits_to_follow;
                ac->low -= 0x4000;
                ac->high -= 0x4000;
            } else {
                return Ok;
            }
            ac->low = 2 * ac->low;
            ac->high = 2 * ac->high + 1;
        }
    }

    // Termination: the 16 bits of `low`, most significant first.
    static CodingStatus DoneEncoder(ArithmeticCoder* ac, BitStream* bs) {
        for (int i = 0; i < 16; ++i) {
            CodingStatus status;
            if (ac->low >= 0x8000) {
                status = BitPlusFolow(ac, bs, 1);
                ac->low -= 0x8000;
            } else {
                status = BitPlusFolow(ac, bs, 0);
            }
            if (status == BufferFull) return BufferFull;
            ac->low = 2 * ac->low;
        }
        return Ok;
    }

    // Loads the first 16 code bits. EndOfData when fewer are available.
    static CodingStatus InitDecoder(ArithmeticCoder* ac, BitStream* bs) {
        ac->low = 0;
        ac->high = 0xFFFF;
        ac->value = 0;
        for (int i = 0; i < 16; ++i) {
            std::int32_t bit;
            if (BitStream::ReadBit(bs, bit) == EndOfData) return EndOfData;
            ac->value = 2 * ac->value + bit;
        }
        return Ok;
    }

    // Decodes one symbol into `symbol`. On EndOfData the symbol has been
    // stored but must not be used, and the coder is finished.
    static CodingStatus DecodeSymbol(ArithmeticCoder* ac, BitStream* bs, std::int32_t& symbol) {
        // The symbol is 1 when the scaled count ((value - low + 1) * total - 1) / range
        // reaches the weight of symbol 0; compared without the division.
        const std::int32_t range = ac->high - ac->low + 1;
        const std::int32_t scaled = (ac->value - ac->low + 1) * ac->cum_freq[2] - 1;
        symbol = scaled >= ac->cum_freq[1] * range ? 1 : 0;
        Narrow(ac, symbol != 0);
        for (;;) {
            if (ac->high < 0x8000) {
            } else if (ac->low >= 0x8000) {
                ac->value -= 0x8000;
                ac->low -= 0x8000;
                ac->high -= 0x8000;
            } else if (ac->low >= 0x4000 && ac->high < 0xC000) {
                ac->value -= 0x4000;
                ac->low -= 0x4000;
                ac->high -= 0x4000;
            } else {
                return Ok;
            }
            ac->low = 2 * ac->low;
            ac->high = 2 * ac->high + 1;
            std::int32_t bit;
            if (BitStream::ReadBit(bs, bit) == EndOfData) return EndOfData;
            ac->value = 2 * ac->value + bit;
        }
    }

    // Where symbol 1's part of an interval of `range` values starts:
    // range * weight0 / total, rounded down.
    static std::int32_t SplitPoint(std::int32_t range, std::int32_t weight0, std::int32_t total) {
        return DivideByTotal(range * weight0, total);
    }

private:
    // n / d for the model's totals 2..127 and n < 2^23 (range * weight): a
    // multiplication by ceil(2^32 / d) is exact there, because the rounding
    // error n * (ceil(2^32 / d) * d - 2^32) stays below 2^32. Other totals
    // (a table the owner broke) divide plainly.
    static constexpr std::array<std::uint64_t, 128> kReciprocals = [] {
        std::array<std::uint64_t, 128> r{};
        for (std::uint64_t d = 2; d < 128; ++d) r[d] = ((std::uint64_t{1} << 32) + d - 1) / d;
        return r;
    }();
    static std::int32_t DivideByTotal(std::int32_t n, std::int32_t total) {
        if (static_cast<std::uint32_t>(total - 2) < 126u && static_cast<std::uint32_t>(n) < (1u << 23)) {
            return static_cast<std::int32_t>((static_cast<std::uint64_t>(n) * kReciprocals[total]) >> 32);
        }
        return total > 0 ? n / total : 0;
    }

    // Interval of a symbol: symbol 0 owns [low, low + q - 1], symbol 1 owns
    // [low + q, high], with q = range * weight0 / total. (The general forms
    // low + range * cum_freq[s] / total and low + range * cum_freq[s + 1] / total - 1
    // reduce to these because cum_freq[0] = 0 and range * total / total = range.)
    static void Narrow(ArithmeticCoder* ac, bool one) {
        const std::int32_t q = SplitPoint(ac->high - ac->low + 1, ac->cum_freq[1], ac->cum_freq[2]);
        if (one) {
            ac->low += q;
        } else {
            ac->high = ac->low + q - 1;
        }
    }
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
