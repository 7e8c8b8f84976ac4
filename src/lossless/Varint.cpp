#include "lossless/Varint.hpp"

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

void AppendVarint(std::uint32_t v, std::vector<std::uint8_t>& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

bool ReadVarint(ByteReader& in, std::uint32_t& value) {
    std::uint32_t v = 0;
    for (int shift = 0; shift <= 28; shift += 7) {
        const std::uint8_t b = in.U8();
        if (!in.ok()) return false;
        // The fifth byte carries the top four bits and ends the varint; a zero
        // byte after the first is a redundant group.
        if (shift == 28 && (b & 0xF0) != 0) return false;
        if (shift != 0 && b == 0) return false;
        v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            value = v;
            return true;
        }
    }
    return false;  // not reached: the fifth byte always ends the loop
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
