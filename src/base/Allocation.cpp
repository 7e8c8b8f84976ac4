/*
 * Keeps a per-thread count of allocation checks, which tests read or use to make one later check
 * throw.
 */
#include "base/Allocation.hpp"

#include "base/TestHooks.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {
thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tFailAt = 0;
}  // namespace

void CheckAllocation(std::size_t count, std::size_t elementSize) {
    ++tAllocations;
    if (tFailAt != 0 && tAllocations == tFailAt) {
        tFailAt = 0;
        throw std::bad_alloc();
    }
    // Dividing the limit avoids overflow in count * elementSize; with 8-byte elements, 268435456
    // passes and one more throws.
    if (elementSize != 0 && count > kMaxAllocationBytes / elementSize) throw std::bad_alloc();
}

namespace testing {

// Counts from now: after 10 checks, n = 3 fails the 13th, once; 0 disarms.
void FailAllocationAfter(std::uint64_t n) { tFailAt = n == 0 ? 0 : tAllocations + n; }

std::uint64_t AllocationCount() { return tAllocations; }

}  // namespace testing

}  // namespace Velmora::Pontix::WaveletCompressorCore
