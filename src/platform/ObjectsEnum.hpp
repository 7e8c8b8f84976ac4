#pragma once
// Layer type codes of the host. Values outside the four named codes occur
// (0x80101, 0x80203 are accepted by parts of the store), so the type is an
// open enumeration over a signed 32-bit integer.
#include <cstdint>

namespace VLSystem {

enum class ObjectsEnum : std::int32_t {
    SemanticByte = 0x40101,  // one class byte per node
    Attribute = 0x40203,     // one 32-bit float per node
    ImageRGBA = 0x40401,     // four bytes per node: R, G, B, A
    GrayScale = 0x40402,     // one byte per node
};

// Alternative codes the store treats like the semantic byte and attribute layers.
inline constexpr ObjectsEnum kSemanticByteAlt = static_cast<ObjectsEnum>(0x80101);
inline constexpr ObjectsEnum kAttributeAlt = static_cast<ObjectsEnum>(0x80203);

inline constexpr std::int32_t ToCode(ObjectsEnum type) { return static_cast<std::int32_t>(type); }

}  // namespace VLSystem
