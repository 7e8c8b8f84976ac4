#pragma once
// The coder's entry points with a choice of implementation, for tests and
// benchmarks that compare them. All variants give the same bytes and grids;
// SPIHT::SPIHTEncodeDWT and SPIHTDecodeDWT use Fast.
#include <cstdint>

#include "coding/CodingStatus.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

enum class SPIHTVariant {
    Fast,         // index arrays, set tests through per-node maxima
    RescanSets,   // index arrays, set tests rescan the subtree
    LinkedLists,  // the list-based passes of SPIHT.hpp, one heap node per entry
};

CodingStatus SPIHTEncodeWith(SPIHTVariant variant, const double* dwt_data, std::int32_t rows, std::int32_t cols,
                             std::int32_t levels, std::uint8_t* buffer, std::int32_t buffer_size,
                             std::int32_t& stream_size, std::int64_t* symbols = nullptr);

// `symbols`, when given, receives the number of symbols coded (array
// variants only; -1 for LinkedLists).
// RescanSets decodes as Fast (the decoder makes no set tests).
CodingStatus SPIHTDecodeWith(SPIHTVariant variant, double* dwt_data, std::int32_t rows, std::int32_t cols,
                             std::int32_t levels, const std::uint8_t* buffer, std::int32_t buffer_size,
                             std::int64_t* symbols = nullptr);

}  // namespace Velmora::Pontix::WaveletCompressorCore
