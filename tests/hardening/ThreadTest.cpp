// Sixteen threads, each with its own codec, pack and unpack real tiles of all
// four layer types in both modes at once. Every record and every decoded
// tile must equal what one thread alone produces. One codec called from a
// second thread while a call is under way refuses that call at once. Run
// under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "HardeningTiles.hpp"
#include "base/TestHooks.hpp"
#include "platform/MessageBox.hpp"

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

constexpr const char* kInUse = "The codec is in use by another thread: a codec serves one thread at a time";

// The first thread's Code fails on an allocation (test hook) and shows its
// message from inside the call; from there the message handler has a second
// thread call the same codec, and waits for it.
TEST(Threads, ASecondThreadsCallOnABusyCodecFailsAtOnce) {
    namespace core = Velmora::Pontix::WaveletCompressorCore;
    auto tile = RealTile(ObjectsEnum::Attribute, 64, 64, 0, 0);
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 64, 64, kNoValue, 0.02));
    const std::vector<std::uint8_t> record = Pack(codec, tile.bytes.data(), tile.bytes.size(), 64, 64);
    ASSERT_FALSE(record.empty());
    const std::thread::id first = std::this_thread::get_id();
    std::mutex m;
    std::vector<std::string> firstMessages, secondMessages;
    std::vector<int> secondStatuses;
    const auto previous = wavetile::platform::SetMessageHandler([&](const std::string& text) {
        if (std::this_thread::get_id() != first) {
            std::lock_guard lock(m);
            secondMessages.push_back(text);
            return;
        }
        firstMessages.push_back(text);
        std::thread second([&] {
            std::vector<std::uint8_t> out(tile.bytes.size());
            VLSystem::Dimension2D pos{3, 4};
            float value = 0;
            const int decode =
                codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, out.data());
            const int one =
                codec.DecodeValue(record.data(), static_cast<std::int32_t>(record.size()), nullptr, &pos, &value);
            std::int32_t packed = -1;
            VLSystem::Dimension2D dim{64, 64};
            std::vector<std::uint8_t> again(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
            const int code =
                codec.Code(tile.bytes.data(), static_cast<std::int32_t>(tile.bytes.size()), &dim, again.data(), packed);
            std::lock_guard lock(m);
            secondStatuses = {decode, one, code, packed};
        });
        second.join();
    });
    core::testing::FailAllocationAfter(1);
    std::int32_t packed = 0;
    VLSystem::Dimension2D dim{64, 64};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
    EXPECT_EQ(codec.Code(tile.bytes.data(), static_cast<std::int32_t>(tile.bytes.size()), &dim, out.data(), packed), 1);
    core::testing::FailAllocationAfter(0);
    wavetile::platform::SetMessageHandler(previous);
    ASSERT_EQ(firstMessages.size(), 1u);  // the allocation failure
    EXPECT_EQ(secondStatuses, (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(secondMessages, (std::vector<std::string>{kInUse, kInUse, kInUse}));
    // Once the call is over the codec serves any thread again.
    std::vector<std::uint8_t> decoded(tile.bytes.size());
    std::thread([&] {
        EXPECT_EQ(codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, decoded.data()), 0);
    }).join();
    EXPECT_EQ(Pack(codec, tile.bytes.data(), tile.bytes.size(), 64, 64), record);
}

// Threads sharing one codec without the guard of a host: every call either
// does its whole work or fails at once, never a wrong record or tile.
TEST(Threads, CallsOnOneSharedCodecSucceedWhollyOrAreRefused) {
    auto tile = RealTile(ObjectsEnum::GrayScale, 64, 64, 0, 0);
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, 64, 64, kNoValue, 0.02));
    const std::vector<std::uint8_t> record = Pack(codec, tile.bytes.data(), tile.bytes.size(), 64, 64);
    const std::vector<std::uint8_t> decoded = Unpack(codec, record, tile.bytes.size());
    ASSERT_FALSE(decoded.empty());
    const auto previous = wavetile::platform::SetMessageHandler([](const std::string&) {});
    std::atomic<int> wrong{0}, refused{0}, done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::vector<std::uint8_t> out(tile.bytes.size());
                if (t % 2) {
                    const int status =
                        codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, out.data());
                    if (status == 0 && out != decoded) ++wrong;
                    ++(status == 0 ? done : refused);
                } else {
                    std::int32_t packed = 0;
                    VLSystem::Dimension2D dim{64, 64};
                    std::vector<std::uint8_t> r(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
                    const int status = codec.Code(tile.bytes.data(), static_cast<std::int32_t>(tile.bytes.size()), &dim,
                                                  r.data(), packed);
                    r.resize(status == 0 ? static_cast<std::size_t>(packed) : 0);
                    if (status == 0 && r != record) ++wrong;
                    ++(status == 0 ? done : refused);
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    wavetile::platform::SetMessageHandler(previous);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(done.load() + refused.load(), 200);
    EXPECT_GT(done.load(), 0);
}

}  // namespace
