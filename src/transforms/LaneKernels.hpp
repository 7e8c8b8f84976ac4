#pragma once
// The transform kernels behind TransformKernels.hpp, for the instruction set
// the including file is compiled for (AVX when __AVX__ is defined, else SSE2,
// else plain scalar code), one stage per file: the vector layer
// (LaneVectors.hpp), rounding (LaneRounding.hpp), moving lines between grids
// and blocks (LaneLineSets.hpp), WaveLet2D (LaneWaveLet2D.hpp), Daub97
// (LaneDaub97.hpp), the colour conversion (LaneColour.hpp) and the plane
// error of the image search (LanePlaneError.hpp). Only LaneKernelsBaseline.cpp
// and LaneKernelsAvx2.cpp include this file, and only this file includes the
// stage files.
//
// Rules that keep the variants exchangeable:
// - Everything here has internal linkage, and nothing here calls an inline
//   function or template from another header (the standard library
//   included): a copy of such a function compiled for AVX2 could otherwise
//   be the one the linker keeps for baseline callers. Only compiler
//   intrinsics are used.
// - Vectors hold values of independent lines (lanes), or of independent
//   elements in the element-wise passes, and every lane sees the operations
//   of the plain kernels (Daub97.cpp, WaveLet2D.cpp, Rounding.hpp) in their
//   written order, with the same operands; no sum is reordered. No products
//   are fused into sums (the build turns contraction off, and AVX2 does not
//   include FMA).
// - Vector stores may alias anything, so a loop that stores keeps what it
//   reads in locals, not behind references (a lambda capturing by reference
//   would reload its captures after every store).
#include "transforms/LaneColour.hpp"
#include "transforms/LaneDaub97.hpp"
#include "transforms/LanePlaneError.hpp"
#include "transforms/LaneRounding.hpp"
#include "transforms/LaneWaveLet2D.hpp"
#include "transforms/TransformKernels.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::kernels {
namespace {

constexpr TransformKernels kLaneKernels{
    &WaveletForward,    &WaveletInverse,       &Daub97Analysis, &Daub97Synthesis, &RoundToWholeValues,
    &RestoreByteValues, &RoundToLowByteValues, &RgbToYCbCr,     &YCbCrToRgb,      &AddPlaneError};

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore::kernels
