// Sixteen threads, each with its own codec, pack and unpack real tiles of all
// four layer types in both modes at once. Every record and every decoded
// tile must equal what one thread alone produces. Run under ThreadSanitizer
// by the tsan preset.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "HardeningTiles.hpp"

namespace {

using namespace wavetile::testing;
using wavetile::testing::AllLayers;
using wavetile::testing::RealTile;

constexpr int kThreads = 16;

struct Case {
    ObjectsEnum type;
    std::uint8_t mode;
    int rows, cols;
    std::vector<std::uint8_t> tile;
    std::vector<std::uint8_t> record;   // packed by one thread
    std::vector<std::uint8_t> decoded;  // its decoding, one thread
};

std::vector<std::uint8_t> Unpack(Codec& codec, const std::vector<std::uint8_t>& record, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes);
    if (codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, out.data()) != 0) return {};
    return out;
}

TEST(Threads, SixteenCodecsAtOnceWriteWhatOneThreadWrites) {
    std::vector<Case> cases;
    bool real = true;
    for (const auto& layer : AllLayers()) {
        for (std::uint8_t mode : {0, 1}) {
            // Two windows per layer, one square and one of odd sides.
            for (const auto& [rows, cols, x0, y0] : {std::array{64, 64, 0, 0}, std::array{45, 70, 64, 32}}) {
                auto t = RealTile(layer.type, rows, cols, x0, y0);
                real = real && t.real;
                Case c{layer.type, mode, rows, cols, std::move(t.bytes), {}, {}};
                Codec codec = MakeCodec(MakeParams(layer.type, mode, 64, 64, wavetile::testing::kNoValue, 0.02));
                c.record = Pack(codec, c.tile.data(), c.tile.size(), rows, cols);
                ASSERT_FALSE(c.record.empty()) << layer.name;
                c.decoded = Unpack(codec, c.record, c.tile.size());
                ASSERT_FALSE(c.decoded.empty()) << layer.name;
                cases.push_back(std::move(c));
            }
        }
    }
    if (!real) std::cout << "[ NOTE ] shared rasters absent: synthetic tiles\n";

    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            // Each thread starts at another case, so that all layer types run together.
            for (std::size_t k = 0; k < cases.size(); ++k) {
                const Case& c = cases[(k + static_cast<std::size_t>(t)) % cases.size()];
                Codec codec = MakeCodec(MakeParams(c.type, c.mode, 64, 64, wavetile::testing::kNoValue, 0.02));
                const auto record = Pack(codec, c.tile.data(), c.tile.size(), c.rows, c.cols);
                if (record != c.record || Unpack(codec, record, c.tile.size()) != c.decoded) ++mismatches;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
