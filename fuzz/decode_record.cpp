// Feeds arbitrary bytes to Decode as a tile record. The record names its own
// layer type, kind and size; the fuzzer mutates all of them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "SilentCodec.hpp"
#include "codec/WaveletCompressor.hpp"

namespace {

using Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;

// Largest tile the target decodes (larger ones are refused by size alone and
// would only make the run slow).
constexpr std::uint64_t kMaxNodes = 1u << 16;

std::uint32_t FieldAt(const std::uint8_t* data, std::size_t size, std::size_t offset) {
    std::uint32_t v = 0;
    if (offset + 4 <= size) std::memcpy(&v, data + offset, 4);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wavetile::fuzzing::SilenceCodecMessages();
    static WaveletCompressorParams params;
    static WaveletCompressor codec(&params);

    const std::uint64_t nodes = std::uint64_t{FieldAt(data, size, 14)} * FieldAt(data, size, 18);
    if (nodes > kMaxNodes) return 0;
    // Exactly the bytes of the record, so that any read past it is caught.
    std::vector<std::uint8_t> record(data, data + size);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(nodes == 0 ? 1 : nodes) * 4);
    VLSystem::Dimension2D dim{static_cast<std::int32_t>(FieldAt(data, size, 18)),
                              static_cast<std::int32_t>(FieldAt(data, size, 14))};
    const int status =
        codec.Decode(record.empty() ? nullptr : record.data(), static_cast<std::int32_t>(size), &dim, out.data());
    if (status != 0 && status != 1) __builtin_trap();
    return 0;
}
