/*
 * Pins the little-endian byte reader and writer to one nine-byte sample. The reader tests take its
 * fields in order, run past its end and cut bounded parts from it, while the writer test must
 * produce the same bytes again, so both sides keep one layout. A failed read stays failed, whereas
 * a refused write throws.
 */
#include "base/ByteIO.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace Velmora::Pontix::WaveletCompressorCore {
namespace {

// One byte 0x01, then 0x12345678 and -1.0f (bits 0xBF800000), both low byte first: 1 + 4 + 4 = 9.
constexpr std::array<std::uint8_t, 9> kBytes = {0x01, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xBF};

TEST(ByteReader, ReadsLittleEndianFieldsAtAnyOffset) {
    ByteReader r(kBytes.data(), kBytes.size());
    EXPECT_EQ(r.U8(), 0x01);
    EXPECT_EQ(r.U32(), 0x12345678u);
    EXPECT_EQ(r.F32(), -1.0f);
    EXPECT_TRUE(r.AtEnd());
}

TEST(ByteReader, AReadPastTheEndGivesZeroAndFailsForGood) {
    ByteReader r(kBytes.data(), kBytes.size());
    r.Seek(6);
    EXPECT_EQ(r.U32(), 0u);  // three bytes left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.position(), 6u);  // nothing consumed
    EXPECT_EQ(r.U8(), 0u);        // sticky: the byte that is there is not read either
    EXPECT_FALSE(r.AtEnd());

    ByteReader empty(nullptr, 0);
    EXPECT_TRUE(empty.AtEnd());
    EXPECT_EQ(empty.U8(), 0u);
    EXPECT_FALSE(empty.ok());
}

TEST(ByteReader, TakeReaderBoundsAFieldByItsLength) {
    struct Case {
        std::size_t length;
        bool fits;
    };
    // Eight bytes remain after the first, so 8 just fits and 9 is one too many. SIZE_MAX catches a
    // bounds check that adds the length to the position, as 1 + SIZE_MAX wraps to 0.
    for (const Case c : {Case{0, true}, Case{4, true}, Case{8, true}, Case{9, false}, Case{SIZE_MAX, false}}) {
        ByteReader r(kBytes.data(), kBytes.size());
        r.U8();
        ByteReader part = r.TakeReader(c.length);
        EXPECT_EQ(part.ok(), c.fits) << c.length;
        EXPECT_EQ(r.ok(), c.fits) << c.length;
        if (!c.fits) {
            EXPECT_EQ(part.remaining(), 0u);
            continue;
        }
        EXPECT_EQ(part.size(), c.length);
        EXPECT_EQ(r.position(), 1 + c.length);
        // The part ends where its length says, not where the buffer does.
        for (std::size_t i = 0; i < c.length; ++i) EXPECT_EQ(part.U8(), kBytes[1 + i]);
        EXPECT_TRUE(part.AtEnd());
        part.U8();
        EXPECT_FALSE(part.ok());
        EXPECT_TRUE(r.ok());  // a failure inside the part leaves the outer reader alone
    }
}

TEST(ByteReader, AtEndNeedsEveryByteReadAndNoFailure) {
    ByteReader r(kBytes.data(), kBytes.size());
    r.Take(8);
    EXPECT_FALSE(r.AtEnd());
    r.U8();
    EXPECT_TRUE(r.AtEnd());
    r.Seek(10);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.AtEnd());
}

TEST(ByteWriter, WritesLittleEndianAndRefusesToRunPastItsCapacity) {
    std::array<std::uint8_t, 9> out{};
    ByteWriter w(out.data(), out.size());
    w.U8(0x01);
    w.U32(0);
    w.F32(-1.0f);
    // Replaces the zero placeholder in bytes 1 to 4 after a later field has been written.
    w.PutU32At(1, 0x12345678u);
    EXPECT_EQ(out, kBytes);
    EXPECT_THROW(w.U8(0), std::length_error);
    // Bytes 6 to 9 would be needed, but the last index is 8.
    EXPECT_THROW(w.PutU32At(6, 0), std::length_error);
    EXPECT_EQ(out, kBytes);
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore
