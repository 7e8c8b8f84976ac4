/*
 * Turns a list of 32-bit deltas into a method byte plus varints, and back. Encoding writes the
 * varints to a scratch buffer and lets StoredOrZstdPayload choose the form; decoding reads the
 * method byte, unpacks a zstd frame into a scratch buffer if there is one, and parses either form
 * with ReadVarints. The block does not hold the count, so the caller must know it.
 */
#include "lossless/IndexBlock.hpp"

#include "base/ByteIO.hpp"
#include "lossless/PayloadMethod.hpp"
#include "lossless/Varint.hpp"
#include "lossless/ZstdFrames.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// `count` varints that must use every byte left in `in`.
bool ReadVarints(ByteReader& in, std::uint32_t* deltas, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!lossless::ReadVarint(in, deltas[i])) return false;
    }
    return in.AtEnd();
}

}  // namespace

std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count) {
    std::vector<std::uint8_t> varints;
    // A starting guess: deltas below 16384 fit two bytes, and the vector grows for larger ones.
    varints.reserve(std::size_t{count} * 2);
    for (std::uint32_t i = 0; i < count; ++i) lossless::AppendVarint(deltas[i], varints);
    return lossless::StoredOrZstdPayload(varints.data(), varints.size());
}

bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas, std::uint32_t count) {
    ByteReader in(block, size);
    const auto method = static_cast<PayloadMethod>(in.U8());
    if (!in.ok()) return false;
    if (method == PayloadMethod::Stored) return ReadVarints(in, deltas, count);
    if (method != PayloadMethod::Zstd) return false;
    // The stated size is checked before anything is allocated: 3 deltas allow 3 to 15 bytes, and 0
    // deltas only an empty frame.
    std::uint64_t content = 0;
    // Every delta takes one to five bytes, which bounds the allocation.
    if (!lossless::ZstdFrameContentSize(in, content) || content < count || content > std::uint64_t{count} * 5) {
        return false;
    }
    std::vector<std::uint8_t> varints(static_cast<std::size_t>(content));
    if (!lossless::ReadWholeZstdFrame(in, varints.data(), varints.size())) return false;
    ByteReader decoded(varints.data(), varints.size());
    return ReadVarints(decoded, deltas, count);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
