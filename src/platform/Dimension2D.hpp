#pragma once
// Size of a tile as the host passes it: columns first, then rows.
#include <cstdint>

namespace VLSystem {

struct Dimension2D {
    std::int32_t width = 0;   // columns
    std::int32_t height = 0;  // rows
};

static_assert(sizeof(Dimension2D) == 8);

}  // namespace VLSystem
