#pragma once
// What a lossy tile is judged by, for hosts that check a decoded tile against
// the tile they packed: the factor up to which the codec's search accepts a
// requested mean relative error, and the plane the search of RGBA tiles
// measures. With these a host measures exactly what the codec aims at.
#include <cstddef>
#include <cstdint>

namespace Velmora::Pontix::Core::SpatialAPI {

// A lossy tile's mean relative error may end anywhere below this factor
// times the requested rel_err: the search stops at the first prefix within
// that band of the target. 1.05.
double AcceptedRelErrFactor();

// The plane the lossy search of RGBA tiles measures its mean relative error
// on: the Y (luma) byte of each of `pixels` R, G, B, A pixels, converted as
// the codec converts a tile before coding it (y = round((0.299 r + 0.587 g) +
// 0.114 b), halves away from zero). `luma` receives `pixels` bytes; `rgba`
// is not changed.
void LumaPlane(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* luma);

}  // namespace Velmora::Pontix::Core::SpatialAPI
