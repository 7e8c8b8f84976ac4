// The worker pool within what the machine gives: no more codecs than half
// the memory holds (whatever the cores), and the work done on the threads
// there are when the system gives no more.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "WtsFixtures.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::testing {
namespace {

TEST(WtsWorkers, AreLimitedByTheMemoryOfTheirCodecs) {
    const std::size_t budget = wts::MemoryForWorkers();
    ASSERT_GT(budget, 0u);
    for (const int side : {1, 256, 1000, 4096, 8192}) {
        SCOPED_TRACE(side);
        wts::LayerInfo layer = TestLayer("l", wts::LayerKind::Attribute, 30000, 30000, side);
        const int workers = wts::WorkerThreads(1024, layer, 0);
        EXPECT_GE(workers, 1);
        // What they need fits the budget (one worker always runs).
        if (workers > 1) {
            EXPECT_LE(static_cast<double>(workers) * static_cast<double>(wts::CodecWorkingBytes(side)),
                      static_cast<double>(budget));
        }
        EXPECT_LE(wts::WorkerThreads(3, layer, 0), 3);
        // Memory taken by other things leaves less for workers.
        const int beside = wts::WorkerThreads(1024, layer, budget / 2);
        EXPECT_LE(beside, workers);
        if (workers > 1 && workers < 1024) {
            EXPECT_LT(beside, workers);
        }
    }
    EXPECT_GE(wts::CodecWorkingBytes(8192), std::size_t{4} << 30);  // a packing thread at 8192 costs about 4 GB
    EXPECT_EQ(wts::CodecWorkingBytes(300), wts::CodecWorkingBytes(512));
    // A layer smaller than its tile size needs only its own size.
    EXPECT_EQ(wts::WorkerThreads(1024, TestLayer("small", wts::LayerKind::Gray, 64, 64, 8192), 0),
              wts::WorkerThreads(1024, TestLayer("small", wts::LayerKind::Gray, 64, 64, 64), 0));
}

// In a child process: work for 8 workers where no new thread can be had
// (it ends with _Exit: a leak check at exit would need a thread of its own).
[[noreturn]] void WorkWithoutNewThreads() {
    // No new thread for this user (root's limit holds for another user only).
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    std::atomic<int> done{0};
    wts::RunParallel(8, 100, [&](int worker, std::size_t) {
        if (worker != 0) std::_Exit(5);  // a thread that should not exist
        ++done;
    });
    std::_Exit(done == 100 ? 0 : 1);
}

TEST(WtsWorkers, ThreadsTheSystemDoesNotGiveLeaveTheWorkToThoseItGave) {
    EXPECT_EXIT(WorkWithoutNewThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wavetile::testing
