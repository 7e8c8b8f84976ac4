// The transform kernels for the baseline instruction set of the build
// (SSE2 on x86-64).
#include "transforms/LaneKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {

const TransformKernels& BaselineKernels() noexcept { return kLaneKernels; }

}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
