// The decoder fuzz target's seed records are valid records of every kind and
// layer type: each decodes, and decodes the same way twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/Records.hpp"

namespace {

using namespace wavetile::testing;

// Reads each file of the seed directory, takes the tile size from the record's own header and
// decodes the record twice, into two buffers filled with different bytes. Both calls must return 0
// and agree over the tile, so a byte the decoder leaves unwritten shows up as 0 against 1.
TEST(CorpusReplay, EverySeedRecordDecodes) {
    const std::filesystem::path dir = std::filesystem::path(WAVETILE_SOURCE_DIR) / "fuzz/corpus/decode_record";
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        // The column count at 18 ends at byte 21, so a shorter file would be read past its end.
        ASSERT_GE(rec.size(), 22u);
        const std::size_t nodes = std::size_t{ReadU32(rec, 14)} * ReadU32(rec, 18);
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute));
        std::vector<std::uint8_t> a(nodes * 4, 0), b(nodes * 4, 1);
        EXPECT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, a.data()), 0);
        EXPECT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, b.data()), 0);
        // Two layer codes fill four bytes per node, the others one; the rest of each buffer keeps
        // its 0 or 1 and must stay out of the comparison.
        const std::size_t written = nodes * (ReadU32(rec, 9) == 0x40203 || ReadU32(rec, 9) == 0x40401 ? 4 : 1);
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(written), b.begin()));
        ++seeds;
    }
    EXPECT_GT(seeds, 10);
}

}  // namespace
