#pragma once
// Every test hook of the library, in one place: the switches that make the
// library fail or take a slower path on purpose, so that tests reach paths
// ordinary inputs never take. None of them changes a record. Hosts have no
// use for them, and this header is not installed.
//
// Declared here:
//   testing::FailAllocationAfter, testing::AllocationCount
//                          failure injection into the one allocation helper
//                          (base/Allocation.hpp), per thread
//   SearchProbe            watches the accuracy searches and can make them
//                          decode every trial from scratch, per thread
//   kernels::SelectKernelIsa
//                          forces the baseline or the AVX2 transform kernels,
//                          process-wide (the instruction sets are listed in
//                          transforms/TransformKernels.hpp)
//   Compressor2DInspector  a friend of the image compressor that tests define
//                          to reach its internals
// Environment variables (read where they act):
//   WAVETILE_KERNELS       "baseline" keeps the transforms off AVX2 from the
//                          first call on (transforms/TransformKernels.cpp)
//   WAVETILE_TEST_KILL_AFTER_TILES=N, WAVETILE_TEST_INTERRUPT_AFTER_TILES=N
//                          the command-line tool kills itself (SIGKILL) or
//                          raises SIGINT after its N-th tile, mid-transaction
//                          (tools/wavetile/TestHooks.cpp)
//   WAVETILE_TEST_PAUSE_AT=POINT, WAVETILE_TEST_PAUSE_FIFO=PATH
//                          the command-line tool waits at POINT until a line
//                          arrives on the FIFO, so that tests can order two
//                          runs that race (tools/wavetile/TestHooks.hpp)
#include <cstdint>
#include <utility>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore {

namespace testing {
// Makes the allocation `n` calls from now fail (1 = the next one); 0 turns
// injection off. Counts are per thread.
void FailAllocationAfter(std::uint64_t n);
// Number of allocation checks on this thread so far (allocations, and uses
// of kept buffers).
std::uint64_t AllocationCount();
}  // namespace testing

// Test probe of the accuracy searches (attribute tiles and image planes) on
// the installing thread: while installed, the searches decode every trial
// from scratch when `fromScratch` is set, image tiles are coded lossy to the
// end (no stop once the loss-less record is sure to be kept) when
// `lossyToTheEnd` is set, and the searches append each trial's prefix length
// and measured error.
struct SearchProbe {
    bool fromScratch = false;
    bool lossyToTheEnd = false;
    std::vector<std::pair<std::int32_t, double>> trials;
};
SearchProbe* InstalledSearchProbe();
// Installs `probe` (null removes it) and returns the one installed before.
SearchProbe* InstallSearchProbe(SearchProbe* probe);

namespace kernels {
enum class KernelIsa;
// Makes all later transforms use `isa` when it is available and returns
// true; otherwise changes nothing and returns false. All choices give the
// same results.
bool SelectKernelIsa(KernelIsa isa) noexcept;
}  // namespace kernels

}  // namespace Velmora::Pontix::WaveletCompressorCore

// Defined by the image compressor's tests; a friend of Compressor_2D.
struct Compressor2DInspector;
