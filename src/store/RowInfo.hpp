#pragma once
// Per-row statistics of the no-value scan of an attribute tile.
#include <cstdint>

namespace Velmora::Pontix::WaveletCompressorCore {

struct RowInfo {
    double Mean = 0.0;              // mean of the row's valid values; NoValue when it has none
    std::int32_t IsNoValueRow = 0;  // 1 when the row holds no valid node
    std::uint32_t NumValid = 0;     // valid nodes in the row

    RowInfo& operator=(const RowInfo& other) = default;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
