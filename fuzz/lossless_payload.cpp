// Feeds arbitrary bytes to the three loss-less payload decoders. Input: a
// selector byte, rows - 1, columns - 1, then the payload. The selector picks
// the decoder (modulo 3: floats of every float method, Quantized included;
// bytes; index block) and, for bytes, the channel count (1 to 4). A payload that decodes must survive a second trip
// through the encoder and decoder unchanged, and the encoder must give the
// same bytes twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lossless/IndexBlock.hpp"
#include "lossless/LossLessCoding.hpp"

namespace wt = Velmora::Pontix::WaveletCompressorCore;

namespace {

// Output followed by a guard zone that no decoder may touch.
constexpr std::size_t kGuard = 32;
constexpr std::uint8_t kGuardByte = 0xA5;

void CheckGuard(const std::vector<std::uint8_t>& buf, std::size_t n) {
    for (std::size_t i = n; i < n + kGuard; ++i) {
        if (buf[i] != kGuardByte) std::abort();
    }
}

void FuzzFloats(const std::uint8_t* p, std::size_t size, std::uint32_t rows, std::uint32_t cols) {
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> buf(n * 4 + kGuard, kGuardByte);
    auto* out = reinterpret_cast<float*>(buf.data());
    const bool ok = wt::DecodeFloatPayload(p, size, out, rows, cols);
    CheckGuard(buf, n * 4);
    if (!ok) return;
    const std::vector<std::uint8_t> again = wt::EncodeFloatPayload(out, rows, cols);
    if (again.size() > 1 + 4 * n || again != wt::EncodeFloatPayload(out, rows, cols)) std::abort();
    std::vector<std::uint8_t> back(n * 4);
    if (!wt::DecodeFloatPayload(again.data(), again.size(), reinterpret_cast<float*>(back.data()), rows, cols) ||
        std::memcmp(back.data(), buf.data(), n * 4) != 0) {
        std::abort();
    }
}

void FuzzBytes(const std::uint8_t* p, std::size_t size, std::uint32_t rows, std::uint32_t cols,
               std::uint32_t channels) {
    const std::size_t n = std::size_t{rows} * cols * channels;
    std::vector<std::uint8_t> buf(n + kGuard, kGuardByte);
    const bool ok = wt::DecodeBytePayload(p, size, buf.data(), rows, cols, channels);
    CheckGuard(buf, n);
    if (!ok) return;
    const std::vector<std::uint8_t> again = wt::EncodeBytePayload(buf.data(), rows, cols, channels);
    if (again.size() > 1 + n || again != wt::EncodeBytePayload(buf.data(), rows, cols, channels)) std::abort();
    std::vector<std::uint8_t> back(n);
    if (!wt::DecodeBytePayload(again.data(), again.size(), back.data(), rows, cols, channels) ||
        std::memcmp(back.data(), buf.data(), n) != 0) {
        std::abort();
    }
}

void FuzzIndexBlock(const std::uint8_t* p, std::size_t size, std::uint32_t count) {
    std::vector<std::uint32_t> deltas(count + kGuard, 0xA5A5A5A5u);
    const bool ok = wt::DecodeIndexBlock(p, size, deltas.data(), count);
    for (std::size_t i = count; i < deltas.size(); ++i) {
        if (deltas[i] != 0xA5A5A5A5u) std::abort();
    }
    if (!ok) return;
    const std::vector<std::uint8_t> again = wt::EncodeIndexBlock(deltas.data(), count);
    std::vector<std::uint32_t> back(count);
    if (!wt::DecodeIndexBlock(again.data(), again.size(), back.data(), count) ||
        !std::equal(back.begin(), back.end(), deltas.begin())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t selector = data[0];
    const std::uint32_t rows = 1u + data[1];
    const std::uint32_t cols = 1u + data[2];
    // A copy of exactly the payload bytes, so any read past them is caught.
    const std::vector<std::uint8_t> payload(data + 3, data + size);
    switch (selector % 3) {
        case 0:
            FuzzFloats(payload.data(), payload.size(), rows, cols);
            break;
        case 1:
            FuzzBytes(payload.data(), payload.size(), rows, cols, 1u + (selector / 3u) % 4u);
            break;
        default:
            FuzzIndexBlock(payload.data(), payload.size(), rows * cols - 1);
            break;
    }
    return 0;
}
