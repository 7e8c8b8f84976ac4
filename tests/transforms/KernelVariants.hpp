#pragma once
// Runs a test body once per variant of the transform kernels (baseline and,
// where the processor has it, AVX2), with that variant selected for every
// transform the body calls; the variant in use before is restored after.
#include <gtest/gtest.h>

#include "base/TestHooks.hpp"
#include "transforms/TransformKernels.hpp"

namespace wavetile::testing {

namespace kernels = Velmora::Pontix::WaveletCompressorCore::kernels;

inline const char* KernelIsaName(kernels::KernelIsa isa) {
    return isa == kernels::KernelIsa::Baseline ? "baseline kernels" : "AVX2 kernels";
}

// Returns the number of variants the body ran with.
template <class Body>
int ForEachKernelIsa(Body&& body) {
    const kernels::KernelIsa previous = kernels::ActiveKernelIsa();
    int ran = 0;
    for (const kernels::KernelIsa isa : {kernels::KernelIsa::Baseline, kernels::KernelIsa::Avx2}) {
        if (!kernels::SelectKernelIsa(isa)) continue;
        SCOPED_TRACE(KernelIsaName(isa));
        body(isa);
        ++ran;
    }
    kernels::SelectKernelIsa(previous);
    return ran;
}

}  // namespace wavetile::testing
