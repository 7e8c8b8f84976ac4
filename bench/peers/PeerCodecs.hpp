#pragma once
// The codecs users would pick instead of wavetile, each behind one encode and
// one decode function on a raw tile, for the measurement programs. Encoders
// return an empty vector when the library fails; decoders write into `out`,
// already sized to the raw tile, and return false on failure. All run in the
// calling thread only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wavetile::bench {

using Bytes = std::vector<std::uint8_t>;

// A tile as raw bytes: rows x cols floats, or rows x cols x channels bytes
// (channels 1 or 4, RGBA pixels interleaved).
struct Tile {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint32_t channels = 1;
    bool isFloat = false;
    // Float tiles: nodes equal to noValue are no-data (when hasNoValue).
    bool hasNoValue = false;
    float noValue = 0.0f;
    Bytes raw;
    const float* floats() const { return reinterpret_cast<const float*>(raw.data()); }
    std::size_t nodes() const { return std::size_t{rows} * cols; }
};

// zstd alone at `level`.
Bytes ZstdEncode(const Tile& t, int level = 3);
bool ZstdDecode(const Bytes& in, const Tile& t, Bytes& out);

// Deflate at zlib's default level behind GeoTIFF's matching predictor:
// PREDICTOR=3 (floating point) for float tiles, PREDICTOR=2 (horizontal
// differences per sample) for byte tiles.
Bytes DeflateEncode(const Tile& t);
bool DeflateDecode(const Bytes& in, const Tile& t, Bytes& out);

// LERC with `maxZError` (0: loss-less), one value per node for floats,
// `channels` values per pixel for bytes. No-data nodes of float tiles go in
// as LERC's mask of valid pixels and come back as the marker.
Bytes LercEncode(const Tile& t, double maxZError);
bool LercDecode(const Bytes& in, const Tile& t, Bytes& out);

// ZFP, fixed-accuracy mode with `tolerance` (0: its reversible mode), with a
// full header so that the stream is self-describing. Float tiles only. ZFP
// has no mask: no-data nodes are filled (NoDataFilled) before coding, and the
// stream is preceded by the tile's valid-node mask (PackedMask), which
// restores the marker on decoding; a tile without no-data nodes pays 4 bytes.
Bytes ZfpEncode(const Tile& t, double tolerance);
bool ZfpDecode(const Bytes& in, const Tile& t, Bytes& out);

// PNG at libpng's defaults (zlib level 6, adaptive row filters).
Bytes PngEncode(const Tile& t);
bool PngDecode(const Bytes& in, const Tile& t, Bytes& out);

// WebP loss-less at cwebp's defaults (-lossless -q 75 -m 4), or at the
// loss-less `preset` 0 .. 9 (-z); colour under transparent pixels is kept
// (-exact) so RGBA round trips.
Bytes WebpLosslessEncode(const Tile& t, int preset = -1);
// WebP lossy at `quality` 0 .. 100 (-q, method 4, alpha loss-less, -exact).
// Gray tiles go in as R = G = B.
Bytes WebpLossyEncode(const Tile& t, float quality);
// Gray tiles come back as the Y plane of the decoded colours, computed as
// wavetile computes the Y of RGBA tiles (ITU-R BT.601).
bool WebpDecode(const Bytes& in, const Tile& t, Bytes& out);

// JPEG-LS of a float tile holding whole numbers within a span of 2^16 (an
// integer DEM read as floats), as a 16-bit gray image of the values minus the
// tile's smallest valid one; `nearLossless` is JPEG-LS's NEAR, the largest
// error in units of the values (0: loss-less). No-data nodes are filled and
// masked as for ZFP. Empty when the tile does not hold such values.
Bytes JpegLsGridEncode(const Tile& t, int nearLossless);
bool JpegLsGridDecode(const Bytes& in, const Tile& t, Bytes& out);
// Whether every valid node of the float tile is a whole number and their
// span fits 16 bits: what JpegLsGridEncode takes.
bool HoldsWholeNumbers16(const Tile& t);

// The valid nodes of a float tile (1) and its no-data nodes (0).
Bytes ValidMask(const Tile& t);
// The tile's values with every no-data node replaced by the nearest valid
// value before it in its row (after it at the row's start); rows without a
// valid node copy the nearest row that has one. For the codecs that have no
// mask: the fill keeps the blocks around the mask edge smooth.
std::vector<float> NoDataFilled(const Tile& t, const Bytes& mask);
// The mask as a stored stream: 4-byte little-endian length, then the mask
// at one bit a node, deflated; the length alone (0) when every node is valid.
Bytes PackedMask(const Bytes& mask);
// Reads a PackedMask at the start of `in` into `mask` (nodes bytes, all 1
// when none was stored); returns the bytes it took, 0 when it is damaged.
std::size_t UnpackMask(const Bytes& in, std::size_t nodes, Bytes& mask);

// JPEG-LS as an image tool would write it: CharLS defaults, pixel-interleaved
// samples for RGBA.
Bytes JpegLsEncode(const Tile& t);
bool JpegLsDecode(const Bytes& in, const Tile& t, Bytes& out);

// Baseline JPEG (libjpeg-turbo) at `quality` 1 .. 100, cjpeg's defaults
// (4:2:0 chroma for colour). JPEG has no alpha: RGBA tiles are the JPEG of
// their colours followed by the alpha plane deflated, as GDAL keeps a mask
// beside JPEG-compressed tiles.
Bytes JpegEncode(const Tile& t, int quality);
bool JpegDecode(const Bytes& in, const Tile& t, Bytes& out);

// JPEG 2000 code stream (OpenJPEG), one quality layer at compression `ratio`
// of the raw samples with the irreversible 9/7 wavelet; ratio 0 gives the
// reversible 5/3 wavelet, loss-less. RGBA: four components, colour transform
// on the first three.
Bytes Jpeg2000Encode(const Tile& t, double ratio);
bool Jpeg2000Decode(const Bytes& in, const Tile& t, Bytes& out);

// Name and version of every peer library linked.
std::vector<std::pair<std::string, std::string>> PeerVersions();

}  // namespace wavetile::bench
