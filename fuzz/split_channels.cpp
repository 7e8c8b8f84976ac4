// SplitChannels on outside bytes: three stream lengths from the input (any
// value, zero and negative included) and a merged stream cut anywhere. The
// outputs are sized exactly to the lengths, so any write past them or read
// past the cut stream trips the sanitizers. When the whole merged stream is
// there, merging the split streams again must give it back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transforms/ImageRGBA.hpp"

namespace {

std::int32_t ReadLength(const std::uint8_t* p) {
    // Two bytes of magnitude and a sign bit: lengths -32767 .. 32767.
    const std::int32_t magnitude = (p[0] | (p[1] << 8)) & 0x7FFF;
    return (p[1] & 0x80) ? -magnitude : magnitude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::int32_t n[3] = {ReadLength(data), ReadLength(data + 2), ReadLength(data + 4)};
    const std::size_t streamBytes = size - 6;
    // Exact-size copy of the merged bytes, so that over-reads are caught.
    std::vector<std::uint8_t> merged(data + 6, data + size);

    std::vector<std::uint8_t> out[3];
    for (int s = 0; s < 3; ++s) out[s].resize(static_cast<std::size_t>(std::max(n[s], 0)));
    std::int32_t count[3] = {-1, -1, -1};
    SplitChannels(merged.data(), out[0].data(), out[1].data(), out[2].data(), static_cast<std::int32_t>(streamBytes),
                  n[0], n[1], n[2], count[0], count[1], count[2]);

    std::int64_t delivered = 0;
    for (int s = 0; s < 3; ++s) {
        if (count[s] < 0 || count[s] > std::max(n[s], 0)) std::abort();
        delivered += count[s];
    }
    if (delivered > static_cast<std::int64_t>(streamBytes)) std::abort();

    const bool complete = n[0] > 0 && n[1] > 0 && n[2] > 0 &&
                          static_cast<std::int64_t>(n[0]) + n[1] + n[2] <= static_cast<std::int64_t>(streamBytes);
    if (complete) {
        for (int s = 0; s < 3; ++s) {
            if (count[s] != n[s]) std::abort();
        }
        std::vector<std::uint8_t> again(static_cast<std::size_t>(delivered));
        MergeChannels(again.data(), out[0].data(), out[1].data(), out[2].data(), n[0], n[1], n[2]);
        if (std::memcmp(again.data(), merged.data(), again.size()) != 0) std::abort();
    }
    return 0;
}
