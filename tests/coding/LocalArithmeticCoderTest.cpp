// The coder held in locals against the shared ArithmeticCoder and BitStream:
// the same bits, the same symbols, the same end of data and the same state
// handed back, on symbol sequences of every skew, with runs split at any
// symbol (a run hands its state to the next one).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "coding/AdaptiveSymbol.hpp"
#include "coding/LocalArithmeticCoder.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;

namespace {

// Symbols of which about `ones` in 1000 are 1, in runs as the passes make them.
std::vector<int> Symbols(std::size_t count, int ones, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> s(count);
    // The output of mt19937 is fixed by the standard, while the library's distributions are not,
    // so a plain remainder gives the same symbols on every platform.
    for (int& v : s) v = static_cast<int>(rng() % 1000) < ones ? 1 : 0;
    return s;
}

// What one encoder run leaves behind. Bytes, final status and symbol count are compared together,
// so two coders that stop at different symbols are told apart even when their bytes agree.
struct Coded {
    std::vector<std::uint8_t> bytes;
    wc::CodingStatus last = wc::Ok;
    std::size_t coded = 0;  // symbols coded with Ok
};

// The plain coder with its model update, then termination and flush unless the buffer ran full.
Coded EncodePlain(const std::vector<int>& symbols, std::size_t capacity) {
    Coded c;
    c.bytes.assign(capacity, 0xEE);
    wc::SymbolChannel ch;
    ch.StartWriting(c.bytes.data(), static_cast<std::int32_t>(capacity));
    for (int s : symbols) {
        c.last = wc::EncodeAdaptive(&ch.ac, &ch.bs, s);
        // The symbol that met the full buffer is not counted, so `coded` is also the index of the
        // symbol where the coder stopped.
        if (c.last != wc::Ok) break;
        ++c.coded;
    }
    c.bytes.resize(static_cast<std::size_t>(ch.Finish()));
    return c;
}

// The local coder, its state stored back and loaded again every `split` symbols.
Coded EncodeLocal(const std::vector<int>& symbols, std::size_t capacity, std::size_t split) {
    Coded c;
    c.bytes.assign(capacity, 0xEE);
    wc::SymbolChannel ch;
    ch.StartWriting(c.bytes.data(), static_cast<std::int32_t>(capacity));
    // From here on the working state is in `coder`, and the channel is out of date until the next
    // Store.
    auto coder = wc::LocalEncoder::Load(ch.ac, ch.bs);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // With split 7 the state changes hands before symbols 0, 7, 14 and so on. The first time
        // it is stored unused, so a plain load and store must also change nothing.
        if (i % split == 0) {
            coder.Store(ch.ac, ch.bs);
            coder = wc::LocalEncoder::Load(ch.ac, ch.bs);
        }
        c.last = coder.Encode(symbols[i]);
        if (c.last != wc::Ok) break;
        ++c.coded;
    }
    // Finish works on the channel, so the state must be back there first; otherwise the
    // termination would go on from the last hand-over. This also holds after a full buffer.
    coder.Store(ch.ac, ch.bs);
    c.bytes.resize(static_cast<std::size_t>(ch.Finish()));
    return c;
}

// The symbols, the final status and a snapshot of the coder and the stream. Equal symbols alone
// would not show that another run could take over from this state.
struct Decoded {
    std::vector<int> symbols;
    wc::CodingStatus last = wc::Ok;
    std::int32_t low = 0, high = 0, value = 0, model[3] = {};
    // Kept as an offset from the start of the data, so that it does not depend on where the buffer
    // lies in memory.
    std::ptrdiff_t position = 0;
    std::int32_t mask = 0, byte = 0;
};

Decoded DecodePlain(const std::vector<std::uint8_t>& bytes, std::size_t count) {
    Decoded d;
    wc::SymbolChannel ch;
    d.last = ch.StartReading(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // If the stream is too short to start, no symbol is read, and the failure from StartReading is
    // what gets compared.
    for (std::size_t i = 0; d.last == wc::Ok && i < count; ++i) {
        std::int32_t s = -1;
        d.last = wc::DecodeAdaptive(&ch.ac, &ch.bs, s);
        if (d.last == wc::Ok) d.symbols.push_back(s);
    }
    d.low = ch.ac.low, d.high = ch.ac.high, d.value = ch.ac.value;
    for (int k = 0; k < 3; ++k) d.model[k] = ch.model[k];
    d.position = ch.bs.current - ch.bs.start, d.mask = ch.bs.bit_mask, d.byte = ch.bs.byte_buffer;
    return d;
}

Decoded DecodeLocal(const std::vector<std::uint8_t>& bytes, std::size_t count, std::size_t split) {
    Decoded d;
    wc::SymbolChannel ch;
    d.last = ch.StartReading(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // A decoder is loaded only after a successful start, since before that there is no valid state
    // to take over.
    if (d.last == wc::Ok) {
        auto coder = wc::LocalDecoder::Load(ch.ac, ch.bs);
        for (std::size_t i = 0; d.last == wc::Ok && i < count; ++i) {
            if (i % split == 0) {
                coder.Store(ch.ac, ch.bs);
                coder = wc::LocalDecoder::Load(ch.ac, ch.bs);
            }
            std::int32_t s = -1;
            d.last = coder.Decode(s);
            if (d.last == wc::Ok) d.symbols.push_back(s);
        }
        // The snapshot below reads the channel, so without this last Store it would show the state
        // at the previous hand-over.
        coder.Store(ch.ac, ch.bs);
    }
    d.low = ch.ac.low, d.high = ch.ac.high, d.value = ch.ac.value;
    for (int k = 0; k < 3; ++k) d.model[k] = ch.model[k];
    d.position = ch.bs.current - ch.bs.start, d.mask = ch.bs.bit_mask, d.byte = ch.bs.byte_buffer;
    return d;
}

struct Case {
    std::size_t count;
    int ones;           // per 1000
    std::size_t split;  // symbols per run
    std::size_t capacity;
};

const Case kCases[] = {
    {1, 500, 1, 64},       {40, 500, 7, 64},        {5000, 500, 1000, 4096}, {5000, 30, 3, 4096},
    {5000, 970, 11, 4096}, {20000, 3, 20000, 4096}, {20000, 200, 64, 4096},  {20000, 500, 5, 300},
    {20000, 50, 17, 1},    {3000, 700, 1, 2},
};

TEST(LocalArithmeticCoder, EncodesTheSameBitsAndStopsAtTheSameSymbol) {
    unsigned seed = 1;
    for (const Case& c : kCases) {
        // Each case gets its own seed, so its symbols are independent of the others and the same
        // on each run.
        const auto symbols = Symbols(c.count, c.ones, seed++);
        const Coded plain = EncodePlain(symbols, c.capacity);
        const Coded local = EncodeLocal(symbols, c.capacity, c.split);
        SCOPED_TRACE(testing::Message() << "count " << c.count << " ones " << c.ones << " capacity " << c.capacity);
        EXPECT_EQ(local.bytes, plain.bytes);
        EXPECT_EQ(local.last, plain.last);
        EXPECT_EQ(local.coded, plain.coded);
    }
}

TEST(LocalArithmeticCoder, DecodesTheSameSymbolsAndHandsBackTheSameState) {
    unsigned seed = 100;
    for (const Case& c : kCases) {
        const auto symbols = Symbols(c.count, c.ones, seed++);
        const Coded coded = EncodePlain(symbols, c.capacity);
        // Whole streams, decoded to the last symbol and beyond, and cut ones.
        for (std::size_t keep : {coded.bytes.size(), coded.bytes.size() / 2, std::size_t{3}, std::size_t{2}}) {
            const std::vector<std::uint8_t> bytes(
                coded.bytes.begin(),
                coded.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(keep, coded.bytes.size())));
            for (std::size_t count : {c.count, c.count + 50}) {
                SCOPED_TRACE(testing::Message() << "count " << c.count << " ones " << c.ones << " bytes "
                                                << bytes.size() << " decoded " << count);
                const Decoded plain = DecodePlain(bytes, count);
                const Decoded local = DecodeLocal(bytes, count, c.split);
                EXPECT_EQ(local.symbols, plain.symbols);
                EXPECT_EQ(local.last, plain.last);
                if (plain.last != wc::Ok) continue;  // a finished decoder's state is of no use
                EXPECT_EQ(local.low, plain.low);
                EXPECT_EQ(local.high, plain.high);
                EXPECT_EQ(local.value, plain.value);
                for (int k = 0; k < 3; ++k) EXPECT_EQ(local.model[k], plain.model[k]) << k;
                EXPECT_EQ(local.position, plain.position);
                EXPECT_EQ(local.mask, plain.mask);
                if (plain.position != 0) {
                    EXPECT_EQ(local.byte, plain.byte);
                }
            }
        }
    }
}

}  // namespace
