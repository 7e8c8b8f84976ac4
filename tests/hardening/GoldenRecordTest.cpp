// Golden records side by side: tests/data/golden/decode holds records of
// synthetic tiles of every layer type and mode that must decode (and that the
// encoder must still write byte for byte: records are a stored format);
// tests/data/golden/fail holds damaged records that must be refused with the
// output untouched. WAVETILE_WRITE_GOLDEN=1 writes both sets again.
//
// Attribute tiles that fill their aligned square and have no markers keep
// the records of the first encoder; edge tiles and tiles with markers are
// searched on their valid nodes since, and tests/data/golden/earlier keeps
// their earlier records, which must still decode as they did. It keeps too
// the records of RGBA tiles written before chroma streams were cut to what
// their planes need and before records were held to the Y plane of their
// decoded colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HardeningTiles.hpp"
#include "codec/TileMeasure.hpp"
#include "support/NodeErrors.hpp"

namespace {

using namespace wavetile::testing;
namespace fs = std::filesystem;

// Points into the source tree, so records written on request replace the stored ones directly.
const fs::path kGolden = fs::path(WAVETILE_SOURCE_DIR) / "tests/data/golden";

struct Golden {
    const char* name;
    ObjectsEnum type;
    std::uint8_t mode;
    int rows, cols;
    bool markers = true;  // attribute tiles: every 37th node a marker
    double relErr = 0.02;
    double bound = 0.0;         // attribute tiles: the absolute error bound
    bool wholeNumbers = false;  // attribute tiles: values rounded to whole numbers
};

const Golden kGoldens[] = {
    {"attribute_lossless_32x40", ObjectsEnum::Attribute, 0, 32, 40},
    {"attribute_lossy_40x32", ObjectsEnum::Attribute, 1, 40, 32},
    {"attribute_lossless_9x5", ObjectsEnum::Attribute, 0, 9, 5},
    {"gray_lossless_24x40", ObjectsEnum::GrayScale, 0, 24, 40},
    {"gray_lossy_40x24", ObjectsEnum::GrayScale, 1, 40, 24},
    {"rgba_lossless_32x32", ObjectsEnum::ImageRGBA, 0, 32, 32},
    {"rgba_lossy_32x48", ObjectsEnum::ImageRGBA, 1, 32, 48},
    {"semantic_lossless_24x40", ObjectsEnum::SemanticByte, 0, 24, 40},
    {"semantic_lossy_40x24", ObjectsEnum::SemanticByte, 1, 40, 24},
    // Full aligned squares without markers, with markers, and an edge tile.
    {"attribute_lossy_64x64", ObjectsEnum::Attribute, 1, 64, 64, false},
    {"attribute_lossy_128x128", ObjectsEnum::Attribute, 1, 128, 128, false},
    {"attribute_lossy_128x128_3e-3", ObjectsEnum::Attribute, 1, 128, 128, false, 0.003},
    {"attribute_lossy_markers_64x64", ObjectsEnum::Attribute, 1, 64, 64},
    {"attribute_lossy_markers_128x128_3e-3", ObjectsEnum::Attribute, 1, 128, 128, true, 0.003},
    {"attribute_lossy_edge_40x64", ObjectsEnum::Attribute, 1, 40, 64, false},
    // RGBA tiles whose colours clamp at 255, of records that changed
    // (tests/data/golden/earlier): the two lossy ones have their chroma
    // streams cut to what their planes need; the earlier lossy record of
    // the last missed 1.05 x 1e-3 on the Y plane of its decoded colours,
    // which now only its loss-less record keeps.
    {"rgba_lossy_128x128_1e-2", ObjectsEnum::ImageRGBA, 1, 128, 128, true, 0.01},
    {"rgba_lossy_64x128_3e-3", ObjectsEnum::ImageRGBA, 1, 64, 128, true, 0.003},
    {"rgba_lossy_256x256_1e-3", ObjectsEnum::ImageRGBA, 1, 256, 256, true, 0.001},
    // Quantized records: a bound, a small tile at a target, whole numbers
    // loss-less and within a bound.
    {"attribute_quantized_bound_64x64", ObjectsEnum::Attribute, 1, 64, 64, true, 0.0, 0.05},
    {"attribute_quantized_small_20x24", ObjectsEnum::Attribute, 1, 20, 24, true, 1e-3},
    {"attribute_lossless_whole_48x40", ObjectsEnum::Attribute, 0, 48, 40, true, 0.02, 0.0, true},
    {"attribute_quantized_whole_bound_48x40", ObjectsEnum::Attribute, 1, 48, 40, true, 0.0, 2.0, true},
};

Params ParamsOf(const Golden& g) {
    return MakeParams(g.type, g.mode, static_cast<std::uint32_t>(g.rows), static_cast<std::uint32_t>(g.cols),
                      wavetile::testing::kNoValue, g.relErr);
}

Codec CodecOf(const Golden& g) {
    Codec codec = MakeCodec(ParamsOf(g));
    EXPECT_EQ(codec.SetMaxAbsError(g.bound), 0);
    return codec;
}

std::vector<std::uint8_t> TileOf(const Golden& g) {
    auto bytes = wavetile::testing::detail::Synthetic(g.type, g.rows, g.cols, 3, 5).bytes;
    if (g.type == ObjectsEnum::Attribute && !g.markers) {
        // Each marker takes the value of the node after it.
        std::vector<float> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), bytes.size());
        for (std::size_t i = v.size(); i-- > 0;) {
            if (v[i] == wavetile::testing::kNoValue) v[i] = i + 1 < v.size() ? v[i + 1] : v[i - 1];
        }
        std::memcpy(bytes.data(), v.data(), bytes.size());
    }
    if (g.wholeNumbers) {
        std::vector<float> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), bytes.size());
        for (float& x : v) x = std::nearbyint(x);
        std::memcpy(bytes.data(), v.data(), bytes.size());
    }
    return bytes;
}

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. The
// result is stored in MANIFEST, so changing any step makes all stored hashes invalid.
std::uint64_t Fnv1a(const std::vector<std::uint8_t>& v) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::uint8_t b : v) h = (h ^ b) * 1099511628211ull;
    return h;
}

// A file that cannot be opened gives an empty vector and no error, so callers have to notice it by
// the size or by a failing decode.
std::vector<std::uint8_t> ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // In a helper the ASSERT returns only from the helper; the test that called it is marked as
    // failed but goes on.
    ASSERT_TRUE(out.good()) << p;
}

// Damage done to a valid record for the must-fail set.
struct Damage {
    const char* name;
    // Has to be a name from kGoldens, otherwise the lookup in the writing test throws.
    const char* from;  // golden record damaged
    std::function<void(std::vector<std::uint8_t>&)> apply;
};

const std::vector<Damage>& Damages() {
    static const std::vector<Damage> damages = {
        {"truncated_header", "gray_lossless_24x40", [](auto& r) { r.resize(21); }},
        {"truncated_payload", "attribute_lossless_32x40", [](auto& r) { r.resize(r.size() / 2); }},
        {"bad_checksum", "semantic_lossless_24x40", [](auto& r) { r[5] ^= 1; }},
        {"version_2", "gray_lossy_40x24", [](auto& r) { r[0] = 2; }},
        {"header_past_end", "rgba_lossless_32x32",
         [](auto& r) {
             WriteU32(r, 1, static_cast<std::uint32_t>(r.size() + 1));
             Reseal(r);
         }},
        {"zero_rows", "attribute_lossless_9x5",
         [](auto& r) {
             WriteU32(r, 14, 0);
             Reseal(r);
         }},
        {"rows_8193", "attribute_lossless_9x5",
         [](auto& r) {
             WriteU32(r, 14, 8193);
             Reseal(r);
         }},
        {"unknown_kind", "gray_lossless_24x40",
         [](auto& r) {
             r[13] = 5;
             Reseal(r);
         }},
        {"unknown_layer_type", "gray_lossless_24x40",
         [](auto& r) {
             WriteU32(r, 9, 0x40403);
             Reseal(r);
         }},
        {"kind0_for_image", "gray_lossless_24x40",
         [](auto& r) {
             r[13] = 0;
             Reseal(r);
         }},
        {"payload_length_past_end", "semantic_lossless_24x40",
         [](auto& r) { WriteU32(r, 23, static_cast<std::uint32_t>(r.size())); }},
        {"actual_size_past_end", "gray_lossy_40x24",
         [](auto& r) {
             WriteU32(r, 26, static_cast<std::uint32_t>(r.size() + 1));
             Reseal(r);
         }},
        {"rgba_y_length_0", "rgba_lossy_32x48",
         [](auto& r) {
             WriteU32(r, 30, 0);
             Reseal(r);
         }},
        {"rgba_alpha_past_end", "rgba_lossy_32x48",
         [](auto& r) {
             WriteU32(r, 42, static_cast<std::uint32_t>(r.size()));
             Reseal(r);
         }},
        {"attribute_stream_past_end", "attribute_lossy_40x32",
         [](auto& r) { WriteU32(r, 55, static_cast<std::uint32_t>(r.size())); }},
        // Quantized payloads (behind the 26-byte header and the payload
        // length, at 30): the step NaN, the largest level 0, the stream one
        // byte short.
        {"quantized_step_nan", "attribute_quantized_bound_64x64", [](auto& r) { r[30 + 18] = 0xFF; }},
        {"quantized_largest_level_0", "attribute_quantized_bound_64x64", [](auto& r) { WriteU32(r, 30 + 19, 0); }},
        {"quantized_stream_short", "attribute_lossless_whole_48x40",
         [](auto& r) {
             WriteU32(r, 26, ReadU32(r, 26) - 1);
             r.pop_back();
         }},
    };
    return damages;
}

// Each line is a name and a hash in hexadecimal. A missing file gives an empty map, which both
// callers reject before their loops, as these would otherwise pass without checking anything.
std::map<std::string, std::uint64_t> ReadManifest(const char* set = "decode") {
    std::map<std::string, std::uint64_t> hashes;
    std::ifstream in(kGolden / set / "MANIFEST");
    std::string name, hash;
    while (in >> name >> hash) hashes[name] = std::stoull(hash, nullptr, 16);
    return hashes;
}

TEST(GoldenRecords, WrittenOnRequest) {
    const char* flag = std::getenv("WAVETILE_WRITE_GOLDEN");
    if (flag == nullptr || *flag == '\0') GTEST_SKIP() << "set WAVETILE_WRITE_GOLDEN=1 to write the golden records";
    fs::create_directories(kGolden / "decode");
    fs::create_directories(kGolden / "fail");
    std::ostringstream manifest;
    std::map<std::string, std::vector<std::uint8_t>> records;
    for (const Golden& g : kGoldens) {
        Codec codec = CodecOf(g);
        const auto tile = TileOf(g);
        const auto rec = Pack(codec, tile.data(), tile.size(), g.rows, g.cols);
        ASSERT_FALSE(rec.empty()) << g.name;
        std::vector<std::uint8_t> back(tile.size());
        ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
        WriteFile(kGolden / "decode" / (std::string(g.name) + ".rec"), rec);
        manifest << g.name << " " << std::hex << Fnv1a(back) << "\n";
        records[g.name] = rec;
    }
    std::ofstream(kGolden / "decode/MANIFEST") << manifest.str();
    for (const Damage& d : Damages()) {
        auto rec = records.at(d.from);
        d.apply(rec);
        WriteFile(kGolden / "fail" / (std::string(d.name) + ".rec"), rec);
    }
}

TEST(GoldenRecords, DecodeAndAreWhatTheEncoderWrites) {
    const auto hashes = ReadManifest();
    ASSERT_EQ(hashes.size(), std::size(kGoldens));
    for (const Golden& g : kGoldens) {
        SCOPED_TRACE(g.name);
        const auto rec = ReadFile(kGolden / "decode" / (std::string(g.name) + ".rec"));
        ASSERT_GE(rec.size(), 22u);
        Codec codec = CodecOf(g);
        const auto tile = TileOf(g);
        EXPECT_EQ(Pack(codec, tile.data(), tile.size(), g.rows, g.cols), rec) << "the encoder writes another record";
        std::vector<std::uint8_t> back(tile.size(), 0x5A);
        ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
        if (g.mode == 0) {
            EXPECT_EQ(back, tile);
        }
        EXPECT_EQ(Fnv1a(back), hashes.at(g.name)) << "the decoder gives another tile";
    }
}

// Copies instead of casting the pointer, which avoids alignment and aliasing trouble. Bytes after
// the last whole float are dropped.
std::vector<float> FloatsOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// Records the earlier encoder wrote for tiles that are now searched on their
// valid nodes (attribute tiles) or on their decoded colours with chroma cut
// to need (RGBA tiles): they decode as they did, and the encoder now writes
// another record, which meets the target on the tile's valid nodes, or on
// the Y plane of the decoded colours.
TEST(GoldenRecords, EarlierRecordsOfTilesSearchedOnTheirValidNodesStillDecode) {
    const auto hashes = ReadManifest("earlier");
    ASSERT_FALSE(hashes.empty());
    for (const auto& entry : hashes) {
        const std::string& name = entry.first;
        const std::uint64_t hash = entry.second;
        SCOPED_TRACE(name);
        const auto g =
            std::find_if(std::begin(kGoldens), std::end(kGoldens), [&](const Golden& k) { return k.name == name; });
        ASSERT_NE(g, std::end(kGoldens));
        const auto earlier = ReadFile(kGolden / "earlier" / (name + ".rec"));
        Codec codec = CodecOf(*g);
        const auto tile = TileOf(*g);
        std::vector<std::uint8_t> back(tile.size());
        ASSERT_EQ(codec.Decode(earlier.data(), static_cast<std::int32_t>(earlier.size()), nullptr, back.data()), 0);
        EXPECT_EQ(Fnv1a(back), hash);
        const auto lumaError = [&] {
            using Velmora::Pontix::Core::SpatialAPI::LumaMeanRelativeError;
            return LumaMeanRelativeError(tile.data(), back.data(), tile.size() / 4);
        };
        const double earlierLumaError = g->type == ObjectsEnum::ImageRGBA ? lumaError() : 0.0;
        const auto now = Pack(codec, tile.data(), tile.size(), g->rows, g->cols);
        EXPECT_NE(now, earlier);
        ASSERT_EQ(codec.Decode(now.data(), static_cast<std::int32_t>(now.size()), nullptr, back.data()), 0);
        if (g->type == ObjectsEnum::ImageRGBA) {
            EXPECT_LE(lumaError(), 1.05 * g->relErr);
            // A tile now stored loss-less had an earlier lossy record that
            // missed the promise on its decoded colours.
            if (now[13] == 3) {
                EXPECT_EQ(back, tile);
                EXPECT_GT(earlierLumaError, 1.05 * g->relErr);
            }
            continue;
        }
        const NodeErrors e = ErrorsOverValidNodes(FloatsOf(tile), FloatsOf(back), wavetile::testing::kNoValue);
        EXPECT_LE(e.meanRelative, 1.05 * g->relErr);
        EXPECT_TRUE(e.markersExact);
    }
}

TEST(GoldenRecords, DamagedOnesAreRefusedWithoutWriting) {
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(kGolden / "fail")) {
        SCOPED_TRACE(entry.path().filename().string());
        const auto rec = ReadFile(entry.path());
        // One set of attribute parameters serves all damaged records, including those made from
        // image and semantic tiles.
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute));
        // Room for the largest golden tile, whatever the damaged header claims.
        std::vector<std::uint8_t> out(48 * 48 * 4, 0x5A);
        const Dimension2D dim{48, 48};
        EXPECT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &dim, out.data()), 1);
        EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0x5A));
        ++seen;
    }
    // Catches a record missing from the directory as well as one left over from a removed entry;
    // without the count an empty directory would pass.
    EXPECT_EQ(seen, static_cast<int>(Damages().size()));
}

}  // namespace
