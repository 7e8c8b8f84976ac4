// Allocation failures at every point of Code and Decode of a real tile, for
// all four layer types in both modes: through the tile-buffer hook of the
// allocation helper and through operator new (every std::vector and string
// inside the codec). Each call either succeeds with a complete record that
// decodes (or the exact tile), or returns status 1 with one message of code
// 4, nothing written, and its work buffers released. No exception crosses
// the codec boundary. LeakSanitizer checks the rest in the asan build.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "FailingNew.hpp"
#include "HardeningTiles.hpp"
#include "base/TestHooks.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "support/RecordingMessages.hpp"

namespace {

using namespace wavetile::testing;
using wavetile::testing::AllLayers;
namespace core = Velmora::Pontix::WaveletCompressorCore;

constexpr int kRows = 64, kCols = 64;

// The sweep relies on this contract: failAfter(n) makes the n-th allocation from now fail,
// failAfter(0) turns that off, and count is a running total that is read only as a difference.
struct Hook {
    const char* name;
    std::function<void(std::uint64_t)> failAfter;
    std::function<std::uint64_t()> count;
};

// The sweep compares the name "tile buffers" as text to decide on its stricter check, so renaming
// that entry would switch the check off without any test failing.
const std::vector<Hook>& Hooks() {
    static const std::vector<Hook> hooks = {
        {"tile buffers", core::testing::FailAllocationAfter, core::testing::AllocationCount},
        {"operator new", wavetile::testing::FailNewAfter, wavetile::testing::NewCount}};
    return hooks;
}

// Heap bytes in use (0 where the allocator does not say).
std::size_t HeapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    // mallinfo2 came with glibc 2.33 and has size_t fields; the int fields of the older mallinfo
    // can overflow on a large heap.
    return mallinfo2().uordblks;
#else
    // With 0 both before and after, the heap check in CheckFailure holds trivially, so here only
    // the other checks of a failed call say anything.
    return 0;
#endif
}

// Work buffers of a 64 x 64 tile are far larger than this; what a failed
// call may leave behind is its recorded message.
constexpr std::size_t kHeapSlack = 8192;

// Counts the calls that returned at all and, among them, those with a nonzero status. A call left
// by an exception changes neither number.
struct Tally {
    int calls = 0, failures = 0;
};

void CheckFailure(int status, const RecordingMessages& messages, Codec& codec, std::size_t heapBefore, std::uint64_t n,
                  Tally& tally) {
    ++tally.failures;
    EXPECT_EQ(status, 1) << n;
    ASSERT_EQ(messages.messages().size(), 1u) << n;
    EXPECT_EQ(messages.messages()[0], "NonSpecified Exception in Wavelet Compressor") << n;
    EXPECT_EQ(codec.Engine()->Reporter().ErrorCode, 4) << n;
    const std::size_t heapAfter = HeapInUse();
    EXPECT_LE(heapAfter, heapBefore + kHeapSlack) << n << ": work buffers held after a failure";
}

// The status of `call` made while the n-th allocation through `hook` fails
// (the injection is off again afterwards); none, and a test failure, when an
// exception left the call.
template <class Call>
std::optional<int> CallFailingAt(const Hook& hook, std::uint64_t n, const char* what, Call&& call) {
    hook.failAfter(n);
    try {
        const int status = call();
        hook.failAfter(0);
        return status;
    } catch (...) {
        hook.failAfter(0);
        ADD_FAILURE() << n << ": an exception left " << what;
        return std::nullopt;
    }
}

TEST(AllocationSweep, EveryFailingAllocationOfCodeAndDecodeIsReportedOnceOrHarmless) {
    bool real = true;
    for (const auto& layer : AllLayers()) {
        const auto source = wavetile::testing::RealTile(layer.type, kRows, kCols, 32, 32);
        real = real && source.real;
        const std::vector<std::uint8_t>& tile = source.bytes;
        for (std::uint8_t mode : {0, 1}) {
            const Params p = MakeParams(layer.type, mode, kRows, kCols, wavetile::testing::kNoValue, 0.02);
            Codec codec = MakeCodec(p);
            const auto good = Pack(codec, tile.data(), tile.size(), kRows, kCols);
            ASSERT_FALSE(good.empty()) << layer.name;
            std::vector<std::uint8_t> expected(tile.size());
            ASSERT_EQ(codec.Decode(good.data(), static_cast<std::int32_t>(good.size()), nullptr, expected.data()), 0);
            Dimension2D dim{kCols, kRows};
            const auto bufferSize = static_cast<std::size_t>(codec.GetBufferSize(&dim));

            std::uint64_t totalAllocations = 0;
            for (const Hook& hook : Hooks()) {
                SCOPED_TRACE(std::string(layer.name) + (mode == 0 ? " loss-less, " : " lossy, ") + hook.name);
                // Allocations of one Code and one Decode when nothing fails.
                std::vector<std::uint8_t> out(bufferSize), back(tile.size());
                std::int32_t packed = 0;
                std::uint64_t before = hook.count();
                ASSERT_EQ(codec.Code(tile.data(), static_cast<std::int32_t>(tile.size()), &dim, out.data(), packed), 0);
                const std::uint64_t codeAllocations = hook.count() - before;
                before = hook.count();
                ASSERT_EQ(codec.Decode(good.data(), static_cast<std::int32_t>(good.size()), nullptr, back.data()), 0);
                const std::uint64_t decodeAllocations = hook.count() - before;

                Tally code, decode;
                for (std::uint64_t n = 1; n <= codeAllocations + 1; ++n) {
                    std::fill(out.begin(), out.end(), std::uint8_t{0xA5});
                    packed = -1;
                    const std::size_t heapBefore = HeapInUse();
                    RecordingMessages messages;
                    const auto status = CallFailingAt(hook, n, "Code", [&] {
                        return codec.Code(tile.data(), static_cast<std::int32_t>(tile.size()), &dim, out.data(),
                                          packed);
                    });
                    if (!status) continue;
                    ++code.calls;
                    if (*status == 0) {
                        EXPECT_TRUE(messages.messages().empty()) << n;
                        ASSERT_GE(packed, 22) << n;
                        ASSERT_LE(static_cast<std::size_t>(packed), bufferSize) << n;
                        std::vector<std::uint8_t> decoded(tile.size());
                        EXPECT_EQ(codec.Decode(out.data(), packed, &dim, decoded.data()), 0) << n;
                        if (mode == 0) {
                            EXPECT_TRUE(std::equal(good.begin(), good.end(), out.begin())) << n;
                            EXPECT_EQ(decoded, tile) << n;
                        }
                        continue;
                    }
                    EXPECT_EQ(packed, 0) << n;
                    CheckFailure(*status, messages, codec, heapBefore, n, code);
                }
                for (std::uint64_t n = 1; n <= decodeAllocations + 1; ++n) {
                    std::fill(back.begin(), back.end(), std::uint8_t{0x5A});
                    const std::size_t heapBefore = HeapInUse();
                    RecordingMessages messages;
                    const auto status = CallFailingAt(hook, n, "Decode", [&] {
                        return codec.Decode(good.data(), static_cast<std::int32_t>(good.size()), &dim, back.data());
                    });
                    if (!status) continue;
                    ++decode.calls;
                    if (*status == 0) {
                        EXPECT_EQ(back, expected) << n;
                        EXPECT_TRUE(messages.messages().empty()) << n;
                        continue;
                    }
                    EXPECT_EQ(back, std::vector<std::uint8_t>(tile.size(), 0x5A)) << n << ": output touched";
                    CheckFailure(*status, messages, codec, heapBefore, n, decode);
                }
                // Tile buffers are never optional: when a call makes any, a failing one fails it.
                if (std::string(hook.name) == "tile buffers") {
                    EXPECT_EQ(code.failures > 0, codeAllocations > 0);
                    EXPECT_EQ(decode.failures > 0, decodeAllocations > 0);
                }
                totalAllocations += codeAllocations + decodeAllocations;
                std::cout << "[ SWEEP ] " << layer.name << (mode == 0 ? " loss-less " : " lossy ") << hook.name
                          << ": Code " << code.calls << " calls, " << code.failures << " failed; Decode "
                          << decode.calls << " calls, " << decode.failures << " failed\n";
            }
            EXPECT_GT(totalAllocations, 0u) << layer.name << ": nothing was swept";
        }
    }
    if (!real) std::cout << "[ NOTE ] shared rasters absent: synthetic tiles\n";
}

}  // namespace
