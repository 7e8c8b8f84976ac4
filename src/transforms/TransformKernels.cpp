#include "transforms/TransformKernels.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/TestHooks.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {

namespace {

bool ProcessorHasAvx2() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Also checks that the operating system saves the 256-bit registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

const TransformKernels* KernelsOf(KernelIsa isa) noexcept {
    switch (isa) {
        case KernelIsa::Baseline:
            return &BaselineKernels();
        case KernelIsa::Avx2:
            return Avx2Kernels() != nullptr && ProcessorHasAvx2() ? Avx2Kernels() : nullptr;
    }
    return nullptr;
}

KernelIsa DefaultIsa() noexcept {
    const char* forced = std::getenv("WAVETILE_KERNELS");
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return KernelIsa::Baseline;
    return KernelIsaAvailable(KernelIsa::Avx2) ? KernelIsa::Avx2 : KernelIsa::Baseline;
}

// The kernels in use, chosen on first use; null until then. Every choice
// gives the same results, so a race on the first use is harmless.
std::atomic<const TransformKernels*> g_active{nullptr};

}  // namespace

std::size_t WaveletWorkDoubles(std::size_t longest) noexcept {
    // The input block, two blocks of half length for the levels in between
    // and the output block of the row pass.
    return 3 * (longest + 1) * kLanes;
}

std::size_t Daub97WorkDoubles(std::size_t longest) noexcept { return (longest + 1) * kLanes; }

double* AlignToCacheLine(double* p) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (address + 63) & ~std::uintptr_t{63};
    return p + (aligned - address) / sizeof(double);
}

bool KernelIsaAvailable(KernelIsa isa) noexcept { return KernelsOf(isa) != nullptr; }

const TransformKernels& ActiveKernels() noexcept {
    const TransformKernels* k = g_active.load(std::memory_order_acquire);
    if (k == nullptr) {
        k = KernelsOf(DefaultIsa());
        g_active.store(k, std::memory_order_release);
    }
    return *k;
}

KernelIsa ActiveKernelIsa() noexcept {
    return &ActiveKernels() == &BaselineKernels() ? KernelIsa::Baseline : KernelIsa::Avx2;
}

bool SelectKernelIsa(KernelIsa isa) noexcept {
    const TransformKernels* k = KernelsOf(isa);
    if (k == nullptr) return false;
    g_active.store(k, std::memory_order_release);
    return true;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
