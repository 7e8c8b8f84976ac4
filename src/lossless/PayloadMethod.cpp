/*
 * Builds and reads the two payload forms that need no knowledge of the tile: a plain copy behind
 * the method byte, or one zstd frame behind it.
 */
#include "lossless/PayloadMethod.hpp"

#include <cstring>

#include "lossless/ZstdFrames.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

std::vector<std::uint8_t> StoredPayload(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out(1 + n);
    out[0] = static_cast<std::uint8_t>(PayloadMethod::Stored);
    // memcpy must not be given a null pointer even for zero bytes, and `data` may be null when n
    // is 0.
    if (n != 0) std::memcpy(out.data() + 1, data, n);
    return out;
}

std::vector<std::uint8_t> StoredOrZstdPayload(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::Zstd)};
    AppendZstdFrame(data, n, kByteLevel, out);
    return out.size() < 1 + n ? out : StoredPayload(data, n);
}

bool ReadStoredOrZstd(PayloadMethod method, ByteReader& in, std::uint8_t* out, std::size_t n) {
    switch (method) {
        case PayloadMethod::Stored: {
            // Equality, not a minimum: a short payload would be read past its end, and a long one
            // has bytes left over.
            if (!in.ok() || in.remaining() != n) return false;
            const std::uint8_t* bytes = in.Take(n);
            if (n != 0) std::memcpy(out, bytes, n);
            return true;
        }
        case PayloadMethod::Zstd:
            return ReadWholeZstdFrame(in, out, n);
        default:
            return false;
    }
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
