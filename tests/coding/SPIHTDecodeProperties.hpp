#pragma once
// What must hold for any input of the SPIHT decoder, shared by the fuzz
// target (fuzz/spiht_decode.cpp) and the replay of its corpus in the tests.
// The decoder must refuse bad sizes and count bytes without touching the
// grid, never fail otherwise, and agree bit for bit with the list-based
// decoder. Valid decodings are then encoded again, where every variant must
// give the same bytes and a cut budget a prefix of them.
//
// Input: byte 0 selects the shape (bit 7 set: raw sizes from bytes 1 and 2,
// mostly invalid), bytes 1 and 2 the sides, the rest is the stream.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coding/SPIHT.hpp"
#include "coding/SPIHTVariants.hpp"

namespace wavetile::fuzzing {

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::SPIHTVariant;

#define CHECK_PROPERTY(cond)       \
    do {                           \
        if (!(cond)) return false; \
    } while (0)

// False when a property is broken.
inline bool SPIHTDecodeHoldsProperties(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return true;
    std::int32_t rows, cols, levels;
    bool valid;
    if (data[0] & 0x80) {
        levels = (data[0] & 0x7F) % 9 - 1;
        rows = static_cast<std::int8_t>(data[1]);
        cols = data[2];
        valid = levels >= 1 && rows >= 1 && cols >= 1 && rows % (1 << levels) == 0 && cols % (1 << levels) == 0;
    } else {
        levels = data[0] % 6 + 1;
        rows = (data[1] % 4 + 1) << levels;
        cols = (data[2] % 4 + 1) << levels;
        if (levels >= 5) rows = (data[1] % 2 + 1) << levels, cols = (data[2] % 2 + 1) << levels;
        valid = true;
    }
    const std::uint8_t* stream = data + 3;
    const auto streamSize = static_cast<std::int32_t>(size - 3);

    const std::size_t count =
        rows > 0 && cols > 0 ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) : 0;
    std::vector<double> fast(count + 1, 7.0), lists(count + 1, 7.0);
    const wc::CodingStatus s = wc::SPIHT::SPIHTDecodeDWT(fast.data(), rows, cols, levels, stream, streamSize);
    const bool accepted = valid && streamSize >= 2 && stream[0] <= 31;
    if (!accepted) {
        CHECK_PROPERTY(s == wc::BadArgument);
        for (double v : fast) CHECK_PROPERTY(v == 7.0);
        return true;
    }
    CHECK_PROPERTY(s == wc::Ok);
    CHECK_PROPERTY(fast[count] == 7.0);
    for (std::size_t i = 0; i < count; ++i)
        CHECK_PROPERTY(fast[i] == std::trunc(fast[i]) && std::fabs(fast[i]) < 2147483648.0);

    CHECK_PROPERTY(
        wc::SPIHTDecodeWith(SPIHTVariant::LinkedLists, lists.data(), rows, cols, levels, stream, streamSize) == wc::Ok);
    CHECK_PROPERTY(std::memcmp(fast.data(), lists.data(), (count + 1) * sizeof(double)) == 0);

    // Encode what came out with every variant.
    const std::int32_t budget = static_cast<std::int32_t>(count) * 6 + 64;
    std::vector<std::uint8_t> a(static_cast<std::size_t>(budget)), b(a.size()), c(a.size());
    std::int32_t sa = 0, sb = 0, sc = 0;
    CHECK_PROPERTY(wc::SPIHT::SPIHTEncodeDWT(fast.data(), rows, cols, levels, a.data(), budget, sa) == wc::Ok);
    CHECK_PROPERTY(sa >= 2 && sa < budget);
    CHECK_PROPERTY(
        wc::SPIHTEncodeWith(SPIHTVariant::RescanSets, fast.data(), rows, cols, levels, b.data(), budget, sb) == wc::Ok);
    CHECK_PROPERTY(wc::SPIHTEncodeWith(SPIHTVariant::LinkedLists, fast.data(), rows, cols, levels, c.data(), budget,
                                       sc) == wc::Ok);
    CHECK_PROPERTY(sa == sb && sa == sc);
    CHECK_PROPERTY(std::memcmp(a.data(), b.data(), static_cast<std::size_t>(sa)) == 0);
    CHECK_PROPERTY(std::memcmp(a.data(), c.data(), static_cast<std::size_t>(sa)) == 0);

    const std::int32_t cut = 2 + static_cast<std::int32_t>(stream[streamSize - 1]) % (sa - 1);
    std::vector<std::uint8_t> d(static_cast<std::size_t>(cut));
    std::int32_t sd = 0;
    CHECK_PROPERTY(wc::SPIHT::SPIHTEncodeDWT(fast.data(), rows, cols, levels, d.data(), cut, sd) == wc::Ok);
    CHECK_PROPERTY(sd == cut && std::memcmp(a.data(), d.data(), static_cast<std::size_t>(cut)) == 0);
    return true;
}

#undef CHECK_PROPERTY

}  // namespace wavetile::fuzzing
