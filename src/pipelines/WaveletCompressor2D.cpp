#include "pipelines/WaveletCompressor2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

WaveletCompressor2D::WaveletCompressor2D() { typeArch = Compression; }

WaveletCompressor2D::~WaveletCompressor2D() = default;

}  // namespace Velmora::Pontix::WaveletCompressorCore
