// Bit stream and adaptive arithmetic coder: the reference vectors and the
// behaviour at the ends of the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding/AdaptiveSymbol.hpp"
#include "coding/ArithmeticCoder.hpp"
#include "coding/BitStream.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::ArithmeticCoder;
using wc::BitStream;

namespace {

// Codes `symbols` with a fresh model, each followed by UpdateModel, then
// terminates and flushes. Returns the coded bytes.
std::vector<std::uint8_t> Encode(const std::vector<int>& symbols, std::size_t capacity = 64) {
    std::vector<std::uint8_t> buffer(capacity, 0xEE);
    wc::SymbolChannel ch;
    ch.StartWriting(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    for (int s : symbols) {
        // The symbol is coded with the model as it was before that symbol. The decoder can update
        // only after it knows the symbol, so updating first here would put the two models out of
        // step.
        EXPECT_EQ(ArithmeticCoder::EncodeSymbol(&ch.ac, &ch.bs, s), wc::Ok);
        ArithmeticCoder::UpdateModel(&ch.ac, s);
    }
    // Termination comes before the flush: its bits go through the same stream, and the flush then
    // pads the last partial byte. Reading the length earlier would miss those bytes.
    EXPECT_EQ(ArithmeticCoder::DoneEncoder(&ch.ac, &ch.bs), wc::Ok);
    EXPECT_EQ(BitStream::FlushBits(&ch.bs), wc::Ok);
    buffer.resize(static_cast<std::size_t>(ch.bs.current - ch.bs.start));
    return buffer;
}

// Mirrors Encode with a fresh model and the same order of steps. It stops at the first status that
// is not Ok, so a result shorter than `count` means the data ran out.
std::vector<int> Decode(std::vector<std::uint8_t> bytes, std::size_t count) {
    wc::SymbolChannel ch;
    EXPECT_EQ(ch.StartReading(bytes.data(), static_cast<std::int32_t>(bytes.size())), wc::Ok);
    std::vector<int> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t s = -1;
        if (ArithmeticCoder::DecodeSymbol(&ch.ac, &ch.bs, s) != wc::Ok) break;
        ArithmeticCoder::UpdateModel(&ch.ac, s);
        out.push_back(s);
    }
    return out;
}

struct CoderVector {
    // Becomes part of the test's name, where the framework accepts no spaces or punctuation.
    const char* name;
    std::vector<int> symbols;
    std::vector<std::uint8_t> bytes;
};

class CoderVectors : public ::testing::TestWithParam<CoderVector> {};

// Decoding starts from the listed bytes, not from the encoder's output, so an error made alike in
// both directions cannot cancel out.
TEST_P(CoderVectors, EncodesToTheBytesAndDecodesBack) {
    const CoderVector& v = GetParam();
    EXPECT_EQ(Encode(v.symbols), v.bytes);
    EXPECT_EQ(Decode(v.bytes, v.symbols.size()), v.symbols);
}

INSTANTIATE_TEST_SUITE_P(Reference, CoderVectors,
                         ::testing::Values(CoderVector{"mixed", {1, 0, 0, 1, 1, 1, 1, 1}, {0x94, 0x51, 0x2C}},
                                           CoderVector{"empty", {}, {0x00, 0x00}},
                                           CoderVector{"twentyZeros", std::vector<int>(20, 0), {0x00, 0x00, 0x00}},
                                           CoderVector{"twentyOnes", std::vector<int>(20, 1), {0xF3, 0xCE, 0x80}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArithmeticCoder, ModelHalvesAtTotal128) {
    for (int symbol : {0, 1}) {
        std::int32_t model[3];
        ArithmeticCoder ac;
        // The coder keeps a pointer to the counts, so the array must be set before InitModel
        // writes through it and must live as long as the coder is used.
        ac.cum_freq = model;
        ArithmeticCoder::InitModel(&ac);
        EXPECT_EQ(model[0], 0);
        EXPECT_EQ(model[1], 1);
        EXPECT_EQ(model[2], 2);
        // The total starts at 2 and grows by one each time, so update 126 brings it to 128 and
        // halves the counts. For symbol 0, {0, 127, 128} becomes {0, 63, 64}. For symbol 1, {0, 1,
        // 128} would give 0 in the middle, which is raised to 1 so that symbol 0 keeps a share of
        // the range.
        for (int i = 0; i < 126; ++i) ArithmeticCoder::UpdateModel(&ac, symbol);
        EXPECT_EQ(model[0], 0);
        EXPECT_EQ(model[1], symbol == 0 ? 63 : 1);
        EXPECT_EQ(model[2], 64);
    }
}

TEST(ArithmeticCoder, LongRandomRunRoundTripsAndEncoderStopsAtBudget) {
    std::vector<int> symbols;
    std::uint32_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        // A 1 comes up about 5 times in 10 at every seventh position and 2 in 10 elsewhere. The
        // generator has a fixed start value, so a failure can be repeated.
        symbols.push_back(((x >> 16) % 10) < (i % 7 == 0 ? 5u : 2u) ? 1 : 0);
    }
    const auto bytes = Encode(symbols, 1 << 16);
    EXPECT_EQ(Decode(bytes, symbols.size()), symbols);

    // A prefix decodes a prefix of the symbols and then reports the end.
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2));
    const auto partial = Decode(cut, symbols.size());
    ASSERT_LT(partial.size(), symbols.size());
    // Half the bytes should hold roughly half the symbols; a third is a loose lower limit that
    // still catches a decoder giving up too early.
    EXPECT_GT(partial.size(), symbols.size() / 3);
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), symbols.begin()));
}

TEST(BitStream, OneByteBufferTakesEightBits) {
    // The second byte lies outside the declared size of 1 and serves as a guard.
    std::uint8_t buffer[2] = {0x00, 0x5A};
    BitStream bs;
    bs.start = buffer;
    bs.size = 1;
    BitStream::InitWriteBits(&bs);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(BitStream::WriteBit(&bs, i & 1), wc::Ok);
    // Bits fill a byte from the top: 0, 1, 0, 1 and so on gives 01010101 = 0x55. The eighth bit
    // stores the byte without a flush, and the ninth finds no room.
    EXPECT_EQ(buffer[0], 0x55);
    EXPECT_EQ(BitStream::WriteBit(&bs, 1), wc::BufferFull);
    EXPECT_EQ(BitStream::FlushBits(&bs), wc::BufferFull);
    EXPECT_EQ(bs.current, buffer + 1);
    EXPECT_EQ(buffer[1], 0x5A);
}

TEST(BitStream, FlushStoresOnlyAPartialByte) {
    std::uint8_t buffer[4] = {0, 0, 0xAB, 0xAB};
    BitStream bs;
    bs.start = buffer;
    bs.size = 4;
    BitStream::InitWriteBits(&bs);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(BitStream::WriteBit(&bs, 7 - i), wc::Ok);  // 7..1 are 1, 0 is 0
    // The eighth bit has already stored the byte, so there is nothing left to flush and the
    // position stays at one byte.
    EXPECT_EQ(BitStream::FlushBits(&bs), wc::Ok);
    EXPECT_EQ(bs.current, buffer + 1);
    EXPECT_EQ(buffer[0], 0xFE);

    ASSERT_EQ(BitStream::WriteBit(&bs, 1), wc::Ok);
    ASSERT_EQ(BitStream::WriteBit(&bs, 1), wc::Ok);
    ASSERT_EQ(BitStream::WriteBit(&bs, 0), wc::Ok);
    ASSERT_EQ(BitStream::WriteBit(&bs, 1), wc::Ok);
    EXPECT_EQ(BitStream::FlushBits(&bs), wc::Ok);
    // The four bits 1101 are padded with zeros to 11010000 = 0xD0. Writing after a flush goes on
    // at the next whole byte.
    EXPECT_EQ(buffer[1], 0xD0);
    EXPECT_EQ(bs.current, buffer + 2);
    EXPECT_EQ(buffer[2], 0xAB);
    EXPECT_EQ(BitStream::FlushBits(nullptr), wc::BadArgument);
}

TEST(BitStream, ReadingPastTheEndReportsEndOfDataWithBitZero) {
    std::uint8_t byte = 0xFF;
    BitStream bs;
    bs.start = &byte;
    bs.size = 1;
    BitStream::InitReadBits(&bs);
    std::int32_t bit = 0;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(BitStream::ReadBit(&bs, bit), wc::Ok);
        EXPECT_EQ(bit, 1);
    }
    EXPECT_EQ(BitStream::ReadBit(&bs, bit), wc::EndOfData);
    // The last good read left 1 here, so the 0 shows that the failing read sets the bit itself.
    EXPECT_EQ(bit, 0);

    // The decoder needs 16 bits to start.
    BitStream::InitReadBits(&bs);
    std::int32_t model[3];
    ArithmeticCoder ac;
    ac.cum_freq = model;
    ArithmeticCoder::InitModel(&ac);
    EXPECT_EQ(ArithmeticCoder::InitDecoder(&ac, &bs), wc::EndOfData);
}

TEST(ArithmeticCoder, EncoderStopsCleanlyWhenTheBufferFills) {
    // Twenty ones need three bytes; with two the termination is cut and
    // nothing is stored past the buffer.
    std::uint8_t buffer[3] = {0, 0, 0x77};
    wc::SymbolChannel ch;
    ch.StartWriting(buffer, 2);
    for (int i = 0; i < 20; ++i) {
        // All twenty symbols are accepted because they take only about 4.4 bits; it is the 16
        // termination bits that run past the two bytes.
        ASSERT_EQ(ArithmeticCoder::EncodeSymbol(&ch.ac, &ch.bs, 1), wc::Ok);
        ArithmeticCoder::UpdateModel(&ch.ac, 1);
    }
    EXPECT_EQ(ArithmeticCoder::DoneEncoder(&ch.ac, &ch.bs), wc::BufferFull);
    EXPECT_EQ(BitStream::FlushBits(&ch.bs), wc::BufferFull);
    // These are the first two bytes of the "twentyOnes" vector, so what was stored before the
    // buffer filled is still correct.
    EXPECT_EQ(buffer[0], 0xF3);
    EXPECT_EQ(buffer[1], 0xCE);
    EXPECT_EQ(buffer[2], 0x77);
}

}  // namespace

namespace {

// The coder written out plainly, with both interval ends computed from
// range * cum_freq[s] / total by division, to check the production coder
// (which narrows through one reciprocal multiplication) bit for bit.
struct PlainCoder {
    // The interval is low to high with both ends included, in 16 bits. `follow` counts bits that
    // are owed but whose value is not settled yet.
    std::int32_t low = 0, high = 0xFFFF, value = 0, follow = 0;
    // Cumulative counts: symbol s owns f[s] up to f[s + 1] out of f[2]. They must rise strictly,
    // or a symbol would get an empty interval.
    std::int32_t f[3] = {0, 1, 2};
    std::vector<int> bits;
    void Update(int s) {
        for (int i = s + 1; i <= 2; ++i) ++f[i];
        // With the total held below 128, range * f is at most 65536 * 127, well within 32 bits.
        if (f[2] >= 128) {
            f[0] = 0;
            for (int i = 1; i <= 2; ++i) {
                f[i] /= 2;
                if (f[i] <= f[i - 1]) f[i] = f[i - 1] + 1;
            }
        }
    }
    // The owed bits are the opposite of the bit that settles them: with follow = 2, Emit(1) writes
    // 1, 0, 0.
    void Emit(int b) {
        bits.push_back(b);
        for (; follow > 0; --follow) bits.push_back(1 - b);
    }
    void Encode(int s) {
        const std::int32_t range = high - low + 1, total = f[2];
        // High is computed first because both ends need the old low. From the start, symbol 0
        // gives 0 to 32767 and symbol 1 gives 32768 to 65535, so each costs exactly one bit.
        high = low + (range * f[s + 1]) / total - 1;
        low = low + (range * f[s]) / total;
        for (;;) {
            if (high < 0x8000) {
                Emit(0);
            } else if (low >= 0x8000) {
                Emit(1);
                low -= 0x8000, high -= 0x8000;
            } else if (low >= 0x4000 && high < 0xC000) {
                // The interval straddles the middle but lies within the central half, so the next
                // bit is unknown, though the one after it must be its opposite. Counting it and
                // widening keeps the range above 0x4000, enough for every count below 128.
                ++follow;
                low -= 0x4000, high -= 0x4000;
            } else {
                break;
            }
            // High takes a 1 at the bottom because it is included in the interval: 0x7FFF becomes
            // 0xFFFF.
            low = 2 * low, high = 2 * high + 1;
        }
    }
    std::vector<std::uint8_t> Finish() {
        // Writes out the 16 bits of low from the top, which places the final value inside the
        // interval. The first Emit also releases the bits still owed.
        for (int i = 0; i < 16; ++i) {
            if (low >= 0x8000) {
                Emit(1);
                low -= 0x8000;
            } else {
                Emit(0);
            }
            low *= 2;
        }
        std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits.size(); ++i) {
            // The first bit goes to 0x80, and unused low bits stay 0, matching the padding of
            // FlushBits.
            if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
        }
        return out;
    }
};

TEST(ArithmeticCoder, MatchesThePlainFormOnSkewedSources) {
    for (int skew : {1, 2, 5, 20, 60, 127, 500}) {
        std::uint32_t x = 977u * static_cast<std::uint32_t>(skew);
        std::vector<int> symbols;
        for (int i = 0; i < 30000; ++i) {
            x = x * 1664525u + 1013904223u;
            // A 1 has a chance of 1 in skew + 1: one half for skew 1, but 1 in 501 for skew 500,
            // where the rare symbol is often down to its minimum count.
            symbols.push_back((x >> 8) % static_cast<std::uint32_t>(skew + 1) == 0 ? 1 : 0);
            if (i % 4000 < 300) symbols.back() = 1 - symbols.back();  // shifting statistics
        }
        PlainCoder plain;
        for (int s : symbols) {
            plain.Encode(s);
            plain.Update(s);
        }
        const auto expected = plain.Finish();
        // The 16 spare bytes let a stream that is too long show up as a byte mismatch instead of a
        // full buffer.
        const auto bytes = Encode(symbols, expected.size() + 16);
        EXPECT_EQ(bytes, expected) << "skew " << skew;
        EXPECT_EQ(Decode(bytes, symbols.size()), symbols) << "skew " << skew;
    }
}

}  // namespace
