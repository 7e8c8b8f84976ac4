#include "pipelines/WaveletCompressor2D.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

WaveletCompressor2D::WaveletCompressor2D() { typeArch = Compression; }

WaveletCompressor2D::~WaveletCompressor2D() = default;

void WaveletCompressor2D::FinishCall() {
    if (FailureReported() || KeptBufferBytes() > kKeptBufferBytes) ReleaseBuffers();
}

void WaveletCompressor2D::ReleaseBuffers() {
    DeleteBuffer();
    planeBuffers_.Release();
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
