// The transform kernels for AVX2, used on processors that have it. The build
// compiles this file alone with -mavx2 (no FMA); see LaneKernels.hpp for why
// that cannot leak AVX2 code into the rest of the library. Without that flag
// (other processors) there is no such variant.
#if defined(__AVX2__)
#include "transforms/LaneKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {

const TransformKernels* Avx2Kernels() noexcept { return &kLaneKernels; }

}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
#else
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {

const TransformKernels* Avx2Kernels() noexcept { return nullptr; }

}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
#endif
