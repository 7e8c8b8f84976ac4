// Records that lie about their lengths: Decode answers 0 or 1 and never reads
// or writes out of bounds (the sanitizer build proves the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "lossless/IndexBlock.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "support/Records.hpp"

namespace {

using namespace wavetile::testing;

// Takes small valid records, damages them in one controlled way and checks that decoding refuses
// them or at least stays within its buffers. ValidRecords supplies named 40 x 40 samples, and
// DecodeGuarded decodes from a block of exactly the given size into an output followed by guard
// bytes. The first three tests cut samples short or falsify their size fields, kind or layer code.
// The last test builds its own lossy record and decodes it directly, because it compares the whole
// tile and not just the guard.
struct Sample {
    std::string name;
    std::vector<std::uint8_t> record;
};

std::vector<Sample> ValidRecords() {
    std::vector<Sample> out;
    std::vector<float> ramp(40 * 40);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 50.0f + static_cast<float>(i % 13);
    std::vector<std::uint8_t> gray(40 * 40), rgba(4 * 40 * 40);
    for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(i % 7);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 31) % 251);
    const std::vector<float> markers(40 * 40, -10000.0f);

    auto add = [&](const std::string& name, ObjectsEnum layer, std::uint8_t mode, const void* tile, std::size_t bytes) {
        Codec codec = MakeCodec(MakeParams(layer, mode, 40, 40));
        out.push_back({name, Pack(codec, tile, bytes, 40, 40)});
        EXPECT_FALSE(out.back().record.empty()) << name;
    };
    add("attribute loss-less", ObjectsEnum::Attribute, 0, ramp.data(), ramp.size() * 4);
    add("attribute all-no-value", ObjectsEnum::Attribute, 1, markers.data(), markers.size() * 4);
    add("attribute loss-less all-no-value", ObjectsEnum::Attribute, 0, markers.data(), markers.size() * 4);
    add("gray loss-less", ObjectsEnum::GrayScale, 0, gray.data(), gray.size());
    add("semantic loss-less", ObjectsEnum::SemanticByte, 0, gray.data(), gray.size());
    add("rgba loss-less", ObjectsEnum::ImageRGBA, 0, rgba.data(), rgba.size());
    // A raw record: incompressible floats.
    std::vector<float> noise(40 * 40);
    std::uint32_t x = 1;
    for (auto& v : noise) {
        x = x * 1664525u + 1013904223u;
        v = 1.0f + static_cast<float>(x >> 9) * 1e-7f;
    }
    add("attribute raw", ObjectsEnum::Attribute, 0, noise.data(), noise.size() * 4);
    return out;
}

// Decodes into a buffer with guard bytes; returns the status.
int DecodeGuarded(const std::vector<std::uint8_t>& rec, std::size_t size, bool* guardIntact) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0));
    const std::size_t tileBytes = 40 * 40 * 4;
    std::vector<std::uint8_t> out(tileBytes + 64, 0x5A);
    Dimension2D dim{40, 40};
    // Copy into an exactly-sized heap block so any read past `size` is caught.
    std::vector<std::uint8_t> exact(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(size));
    const int status =
        codec.Decode(exact.empty() ? nullptr : exact.data(), static_cast<std::int32_t>(size), &dim, out.data());
    *guardIntact = true;
    for (std::size_t i = tileBytes; i < out.size(); ++i) *guardIntact &= out[i] == 0x5A;
    return status;
}

TEST(HostileRecords, EveryPrefixIsRefusedOrDecoded) {
    for (const auto& s : ValidRecords()) {
        SCOPED_TRACE(s.name);
        // Starts at 0, where DecodeGuarded passes a null pointer, and stops one byte short of the
        // full record. Every such prefix must give 1, so even a cut that loses only the last byte
        // counts as a failure.
        for (std::size_t n = 0; n < s.record.size(); ++n) {
            bool guard = false;
            const int status = DecodeGuarded(s.record, n, &guard);
            EXPECT_EQ(status, 1) << "prefix " << n << " of " << s.record.size();
            EXPECT_TRUE(guard);
        }
        bool guard = false;
        // The uncut record has to decode, otherwise the refusals above could have some cause other
        // than the missing bytes.
        EXPECT_EQ(DecodeGuarded(s.record, s.record.size(), &guard), 0);
        EXPECT_TRUE(guard);
    }
}

TEST(HostileRecords, LengthFieldsSetToZeroOneTooManyAndHuge) {
    for (const auto& s : ValidRecords()) {
        SCOPED_TRACE(s.name);
        const std::uint32_t headerSize = ReadU32(s.record, 1);
        std::vector<std::size_t> lengthOffsets = {1, 14, 18};        // headerSize, rows, columns
        if (s.record[13] == 3) lengthOffsets.push_back(headerSize);  // payload length
        for (std::size_t offset : lengthOffsets) {
            for (std::uint32_t v : {0u, static_cast<std::uint32_t>(s.record.size()) + 1, 0x7fffffffu}) {
                auto bad = s.record;
                WriteU32(bad, offset, v);
                if (offset != 1) Reseal(bad);
                bool guard = false;
                const int status = DecodeGuarded(bad, bad.size(), &guard);
                EXPECT_TRUE(status == 0 || status == 1);
                EXPECT_TRUE(guard) << "offset " << offset << " value " << v;
                if (offset == 1 || (offset == headerSize && v != 0)) {
                    EXPECT_EQ(status, 1) << "offset " << offset << " value " << v;
                }
            }
        }
    }
}

TEST(HostileRecords, UnknownKindsAndLayersAreRefused) {
    const auto samples = ValidRecords();
    // Kind 2 does exist, as the compressed record of the next test, but here it is put on bodies
    // written as another kind. A sample that already had kind 2 would stay valid and break this
    // expectation.
    for (std::uint8_t kind : {2, 5, 255}) {
        for (const auto& s : samples) {
            auto bad = s.record;
            bad[13] = kind;
            Reseal(bad);
            bool guard = false;
            EXPECT_EQ(DecodeGuarded(bad, bad.size(), &guard), 1) << s.name << " kind " << int(kind);
            EXPECT_TRUE(guard);
        }
    }
    auto bad = samples[0].record;
    // The four bytes written at 9 end just before the kind at 13, so the kind remains the valid
    // one and only the layer code is wrong.
    WriteU32(bad, 9, 0x80101);
    Reseal(bad);
    bool guard = false;
    EXPECT_EQ(DecodeGuarded(bad, bad.size(), &guard), 1);
}

// Gray-scale and RGBA layers have no marker: their records relabelled to a
// kind whose every node is the marker (1, 4) are refused, not decoded to zeros.
TEST(HostileRecords, KindsOfMarkerTilesAreRefusedForLayersWithoutAMarker) {
    for (const auto& s : ValidRecords()) {
        const auto layer = static_cast<ObjectsEnum>(ReadU32(s.record, 9));
        if (layer != ObjectsEnum::GrayScale && layer != ObjectsEnum::ImageRGBA) continue;
        for (std::uint8_t kind : {1, 4}) {
            SCOPED_TRACE(s.name + " as kind " + std::to_string(kind));
            auto bad = s.record;
            bad[13] = kind;
            Reseal(bad);
            Codec codec = MakeCodec(MakeParams(layer, 0, 40, 40));
            std::vector<std::uint8_t> out(40 * 40 * 4, 0x5A);
            Dimension2D dim{40, 40};
            EXPECT_EQ(codec.Decode(bad.data(), static_cast<std::int32_t>(bad.size()), &dim, out.data()), 1);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x5A; }));
        }
    }
}

// A compressed attribute record whose no-value positions name a node outside
// the tile is refused, whether the first position or a later one (the sum of
// the deltas) lies outside: Decode answers 1 and leaves the buffer alone.
TEST(HostileRecords, NoValuePositionsOutsideTheTileAreRefused) {
    constexpr int kSide = 40;
    constexpr std::uint32_t kNodes = kSide * kSide;
    std::vector<float> tile(kNodes);
    for (std::size_t i = 0; i < tile.size(); ++i)
        tile[i] = 200.0f + 0.37f * static_cast<float>((i % kSide) + i / kSide);
    tile[5] = tile[77] = -10000.0f;
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, kSide, kSide, -10000.0f, 0.01));
    codec.Engine()->QuantizedRecords = false;  // a plane: the quantized record would win
    const std::vector<std::uint8_t> record = Pack(codec, tile.data(), tile.size() * 4, kSide, kSide);
    ASSERT_GT(record.size(), 13u);
    ASSERT_EQ(record[13], 2) << "a compressed record";
    // Behind the 55-byte header: the stream's length and the stream, the
    // number of positions, the index block's length and the block.
    const std::size_t countAt = 55 + 4 + ReadU32(record, 55);
    ASSERT_EQ(ReadU32(record, countAt), 2u);
    const auto withDeltas = [&](std::uint32_t first, std::uint32_t second) {
        const std::uint32_t deltas[2] = {first, second};
        const std::vector<std::uint8_t> block = Velmora::Pontix::WaveletCompressorCore::EncodeIndexBlock(deltas, 2);
        std::vector<std::uint8_t> changed(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(countAt + 8));
        WriteU32(changed, countAt + 4, static_cast<std::uint32_t>(block.size()));
        changed.insert(changed.end(), block.begin(), block.end());
        return changed;
    };
    const auto decode = [&](const std::vector<std::uint8_t>& rec, std::vector<float>& out) {
        Dimension2D dim{kSide, kSide};
        return codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &dim, out.data());
    };
    // The record rebuilt with its own positions decodes: the edit is faithful.
    std::vector<float> out(kNodes, 1.5f);
    ASSERT_EQ(decode(withDeltas(5, 72), out), 0);
    EXPECT_EQ(out[5], -10000.0f);
    EXPECT_EQ(out[77], -10000.0f);
    const std::pair<std::uint32_t, std::uint32_t> outside[] = {
        {kNodes, 72}, {kNodes + 1000, 1}, {5, kNodes - 5}, {5, 0xFFFFFFFFu}};
    for (const auto& [first, second] : outside) {
        SCOPED_TRACE(std::to_string(first) + " then +" + std::to_string(second));
        std::vector<float> untouched(kNodes, 1.5f);
        EXPECT_EQ(decode(withDeltas(first, second), untouched), 1);
        EXPECT_EQ(untouched, std::vector<float>(kNodes, 1.5f));
    }
}

}  // namespace
