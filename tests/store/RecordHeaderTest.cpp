#include "store/RecordHeader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "support/TestEngine.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::record {
namespace {

using Bytes = std::vector<std::uint8_t>;
using VLSystem::ObjectsEnum;
namespace wt = wavetile::testing;

// The two sides differ so that a reader which swaps rows and columns fails.
constexpr int kRows = 40;
constexpr int kCols = 48;

struct Fixture {
    std::string name;
    Bytes record;
    ObjectsEnum layer;
    std::uint8_t kind;
    std::uint32_t headerSize;
};

// Mode 1 asks for the lossy record and mode 0 for the loss-less one; the kind that results also
// depends on whether the tile holds nothing but markers.
Bytes PackTile(ObjectsEnum layer, std::uint8_t mode, float noValue, const void* tile, std::size_t bytes) {
    wt::Codec codec = wt::MakeCodec(wt::MakeParams(layer, mode, kRows, kCols, noValue, 0.01));
    return wt::Pack(codec, tile, bytes, kRows, kCols);
}

// A record of every kind the engine writes, of a 40 x 48 tile, with the
// header size its kind and layer give.
std::vector<Fixture> RecordsOfEveryKind() {
    const std::size_t n = std::size_t{kRows} * kCols;
    std::vector<float> field(n);
    std::vector<std::uint8_t> gray(n), classes(n), rgba(4 * n);
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            const std::size_t i = std::size_t(r) * kCols + c;
            field[i] = 300.0f + 0.5f * r + 0.25f * c + 3.0f * std::sin(0.3f * c);
            // Smooth but not a plane, so that the lossy record is the smaller.
            gray[i] = static_cast<std::uint8_t>(128.0 + 100.0 * std::sin(0.2 * r) * std::cos(0.15 * c));
            classes[i] = static_cast<std::uint8_t>(gray[i] / 2);  // smooth: lossy is the smaller
            for (int k = 0; k < 4; ++k) {
                rgba[4 * i + k] =
                    static_cast<std::uint8_t>(128.0 + 100.0 * std::sin(0.2 * r + k) * std::cos(0.15 * c + 0.5 * k));
            }
        }
    }
    const std::vector<float> markers(n, -10000.0f);
    const std::vector<std::uint8_t> classMarkers(n, 7);

    wt::TestEngine engine;
    engine.Configure(kRows, kCols, -10000.0f);
    engine.NumTileRow = kRows;
    engine.NumTileColumn = kCols;
    Bytes raw(engine.GetBufSize(kCols, kRows));
    std::uint32_t rawSize = 0;
    engine.SaveTile_NonCompression(field.data(), raw.data(), rawSize);
    raw.resize(rawSize);

    const auto A = ObjectsEnum::Attribute, G = ObjectsEnum::GrayScale, C = ObjectsEnum::ImageRGBA,
               S = ObjectsEnum::SemanticByte;
    return {
        {"attribute raw", raw, A, NonCompression, 22},
        {"attribute all marker", PackTile(A, 1, -10000.0f, markers.data(), 4 * n), A, AllNoValue, 26},
        {"attribute lossy", PackTile(A, 1, -10000.0f, field.data(), 4 * n), A, Compression, 55},
        {"attribute loss-less", PackTile(A, 0, -10000.0f, field.data(), 4 * n), A, LossLess, 26},
        {"attribute loss-less all marker", PackTile(A, 0, -10000.0f, markers.data(), 4 * n), A, LossLessAllNoValue, 26},
        {"gray lossy", PackTile(G, 1, 0.0f, gray.data(), n), G, Compression, 34},
        {"gray loss-less", PackTile(G, 0, 0.0f, gray.data(), n), G, LossLess, 22},
        {"rgba lossy", PackTile(C, 1, 0.0f, rgba.data(), 4 * n), C, Compression, 50},
        {"rgba loss-less", PackTile(C, 0, 0.0f, rgba.data(), 4 * n), C, LossLess, 22},
        {"semantic lossy", PackTile(S, 1, 7.0f, classes.data(), n), S, Compression, 34},
        {"semantic loss-less", PackTile(S, 0, 7.0f, classes.data(), n), S, LossLess, 23},
        {"semantic all marker", PackTile(S, 0, 7.0f, classMarkers.data(), n), S, LossLessAllNoValue, 23},
    };
}

const char* const kStatusNames[] = {"Valid",       "TooShort",    "UnknownVersion",   "BadHeaderSize",
                                    "BadChecksum", "BadTileSize", "UnknownLayerType", "UnknownKind"};

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of the status type; that is why the unnamed namespace is closed before it and reopened after it.
void PrintTo(RecordHeaderStatus s, std::ostream* os) { *os << kStatusNames[static_cast<int>(s)]; }

namespace {

RecordHeaderStatus Read(const Bytes& rec, RecordHeader& h) { return ReadRecordHeader(rec.data(), rec.size(), h); }
RecordHeaderStatus Read(const Bytes& rec) {
    RecordHeader h;
    return Read(rec, h);
}

// Takes the record by value, so the caller's copy stays intact. When calls are nested, only the
// outermost needs to reseal, because it sees all the changes.
Bytes WithU32(Bytes rec, std::size_t offset, std::uint32_t v, bool reseal) {
    wt::WriteU32(rec, offset, v);
    if (reseal) wt::Reseal(rec);
    return rec;
}

TEST(RecordHeader, RecordsOfEveryKindAndLayerReadAsWritten) {
    for (const Fixture& f : RecordsOfEveryKind()) {
        ASSERT_GT(f.record.size(), kCommonHeaderSize) << f.name;
        RecordHeader h;
        ASSERT_EQ(Read(f.record, h), RecordHeaderStatus::Valid) << f.name;
        EXPECT_EQ(h.version, 1) << f.name;
        EXPECT_EQ(h.kind, f.kind) << f.name;
        EXPECT_EQ(h.layerType, f.layer) << f.name;
        EXPECT_EQ(h.rows, std::uint32_t{kRows}) << f.name;
        EXPECT_EQ(h.columns, std::uint32_t{kCols}) << f.name;
        EXPECT_EQ(h.headerSize, f.headerSize) << f.name;
        EXPECT_EQ(h.bodySize, f.record.size() - f.headerSize) << f.name;
        EXPECT_TRUE(h.checksumHolds) << f.name;
        // The stored checksum occupies offsets 5 to 8.
        EXPECT_EQ(h.checksum, wt::ReadU32(f.record, 5)) << f.name;
    }
}

TEST(RecordHeader, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    for (const Fixture& f : RecordsOfEveryKind()) {
        // A copy of exactly `size` bytes, so that a read past them shows under the sanitizers.
        for (std::size_t size = 0; size < f.headerSize; ++size) {
            const Bytes cut(f.record.begin(), f.record.begin() + static_cast<std::ptrdiff_t>(size));
            RecordHeader h;
            // A value no fixture has, to show whether the reader wrote to the result.
            h.rows = 12345;
            const RecordHeaderStatus status = Read(cut, h);
            if (size < kCommonHeaderSize) {
                EXPECT_EQ(status, RecordHeaderStatus::TooShort) << f.name << " " << size;
                EXPECT_EQ(h.rows, 12345u) << "a short header leaves the result untouched";
            } else {
                // The fields are there, the header they announce is not.
                EXPECT_EQ(status, RecordHeaderStatus::BadHeaderSize) << f.name << " " << size;
                EXPECT_EQ(h.rows, std::uint32_t{kRows});
                // The checksum cannot be confirmed while part of the header is absent, and no body
                // size is given either.
                EXPECT_FALSE(h.checksumHolds);
                EXPECT_EQ(h.bodySize, 0u);
            }
        }
        // A cut body is the decoder's business, not the header's.
        const Bytes headerOnly(f.record.begin(), f.record.begin() + f.headerSize);
        RecordHeader h;
        EXPECT_EQ(Read(headerOnly, h), RecordHeaderStatus::Valid) << f.name;
        EXPECT_EQ(h.bodySize, 0u);
    }
    RecordHeader h;
    EXPECT_EQ(ReadRecordHeader(nullptr, 0, h), RecordHeaderStatus::TooShort);
}

TEST(RecordHeader, TheChecksumCoversTheHeaderFromOffset9AndNothingElse) {
    for (const Fixture& f : RecordsOfEveryKind()) {
        // Offsets 5 to 8 are the stored checksum itself, and from 9 on come the bytes it covers.
        // The version and header size at 0 to 4 are left out because they are checked earlier and
        // can give other statuses. A changed kind or side still reports the checksum, which is
        // checked before them.
        for (std::size_t i = 5; i < f.headerSize; ++i) {
            Bytes bad = f.record;
            bad[i] ^= 0x10;
            RecordHeader h;
            const RecordHeaderStatus status = Read(bad, h);
            EXPECT_EQ(status, RecordHeaderStatus::BadChecksum) << f.name << " offset " << i;
            EXPECT_FALSE(h.checksumHolds);
        }
        if (f.record.size() == f.headerSize) continue;  // kinds 1 and 4 have no body
        Bytes body = f.record;
        // The last byte lies behind the header, so the header still reads as valid.
        body.back() ^= 0xFF;
        EXPECT_EQ(Read(body), RecordHeaderStatus::Valid) << f.name;
    }
}

TEST(RecordHeader, HostileFieldsAreRefusedInTheOrderOfTheChecks) {
    Bytes rec;
    for (const Fixture& f : RecordsOfEveryKind()) {
        if (f.name == "attribute loss-less") rec = f.record;  // header 26, a body behind it
    }
    // Also catches a renamed fixture: without a match the record would stay empty and the writes
    // below would go past its end.
    ASSERT_GT(rec.size(), 26u);
    const auto size = static_cast<std::uint32_t>(rec.size());
    struct Case {
        const char* what;
        Bytes record;
        RecordHeaderStatus status;
    };
    // Not resealed, since the version is judged before the checksum.
    Bytes version2 = rec;
    version2[0] = 2;
    Bytes kind5 = rec;
    kind5[13] = 5;
    wt::Reseal(kind5);
    Bytes kind255 = rec;
    kind255[13] = 255;
    wt::Reseal(kind255);
    // Wrong in both version and checksum (offset 20 lies in the column count), to show which is
    // reported.
    Bytes versionAndChecksum = version2;
    versionAndChecksum[20] ^= 1;
    // The limits are tested from both sides. Header size 21 is refused and 22, where the column
    // count ends (18 + 4), is accepted; the record's full size is accepted and one byte more is
    // refused. Sides of 1 and 8192 pass, 0 and 8193 do not. A changed but acceptable header size
    // needs resealing, because the checksum then runs over a different range. The "version 0" case
    // writes four bytes and so also alters the header size, which does not matter as the version
    // comes first.
    const std::vector<Case> cases = {
        {"version 0", WithU32(rec, 0, 0, false), RecordHeaderStatus::UnknownVersion},
        {"version 2", version2, RecordHeaderStatus::UnknownVersion},
        {"version before checksum", versionAndChecksum, RecordHeaderStatus::UnknownVersion},
        {"headerSize 0", WithU32(rec, 1, 0, false), RecordHeaderStatus::BadHeaderSize},
        {"headerSize 21", WithU32(rec, 1, 21, false), RecordHeaderStatus::BadHeaderSize},
        {"headerSize past the end", WithU32(rec, 1, size + 1, false), RecordHeaderStatus::BadHeaderSize},
        {"headerSize 2^31 - 1", WithU32(rec, 1, 0x7FFFFFFF, false), RecordHeaderStatus::BadHeaderSize},
        {"headerSize -1", WithU32(rec, 1, 0xFFFFFFFF, false), RecordHeaderStatus::BadHeaderSize},
        {"headerSize the whole record", WithU32(rec, 1, size, true), RecordHeaderStatus::Valid},
        {"headerSize 22", WithU32(rec, 1, 22, true), RecordHeaderStatus::Valid},
        {"rows 0", WithU32(rec, 14, 0, true), RecordHeaderStatus::BadTileSize},
        {"columns 8193", WithU32(rec, 18, 8193, true), RecordHeaderStatus::BadTileSize},
        {"rows 2^32 - 1", WithU32(rec, 14, 0xFFFFFFFF, true), RecordHeaderStatus::BadTileSize},
        {"sides 1 and 8192", WithU32(WithU32(rec, 14, 1, false), 18, 8192, true), RecordHeaderStatus::Valid},
        {"checksum before sides", WithU32(rec, 14, 0, false), RecordHeaderStatus::BadChecksum},
        {"layer type 0", WithU32(rec, 9, 0, true), RecordHeaderStatus::UnknownLayerType},
        {"layer type 0x40102", WithU32(rec, 9, 0x40102, true), RecordHeaderStatus::UnknownLayerType},
        {"layer type -1", WithU32(rec, 9, 0xFFFFFFFF, true), RecordHeaderStatus::UnknownLayerType},
        {"alternative attribute code", WithU32(rec, 9, 0x80203, true), RecordHeaderStatus::Valid},
        {"alternative semantic code", WithU32(rec, 9, 0x80101, true), RecordHeaderStatus::Valid},
        {"sides before layer type", WithU32(WithU32(rec, 9, 0, false), 14, 0, true), RecordHeaderStatus::BadTileSize},
        {"kind 5", kind5, RecordHeaderStatus::UnknownKind},
        {"kind 255", kind255, RecordHeaderStatus::UnknownKind},
    };
    for (const Case& c : cases) {
        RecordHeader h;
        EXPECT_EQ(Read(c.record, h), c.status) << c.what;
        // Every field is filled whatever the status, as stored.
        EXPECT_EQ(h.version, c.record[0]) << c.what;
        EXPECT_EQ(h.headerSize, wt::ReadU32(c.record, 1)) << c.what;
        EXPECT_EQ(h.rows, wt::ReadU32(c.record, 14)) << c.what;
        EXPECT_EQ(h.columns, wt::ReadU32(c.record, 18)) << c.what;
        EXPECT_EQ(h.kind, c.record[13]) << c.what;
        // An unknown layer code is kept as its raw number, so it can still be compared or
        // reported.
        EXPECT_EQ(static_cast<std::uint32_t>(h.layerType), wt::ReadU32(c.record, 9)) << c.what;
    }
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::record
