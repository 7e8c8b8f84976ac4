#include "base/TestHooks.hpp"

// The allocation hooks live with the allocation counters (base/Allocation.cpp).

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

thread_local SearchProbe* installedProbe = nullptr;

}  // namespace

SearchProbe* InstalledSearchProbe() { return installedProbe; }

SearchProbe* InstallSearchProbe(SearchProbe* probe) { return std::exchange(installedProbe, probe); }

}  // namespace Velmora::Pontix::WaveletCompressorCore
