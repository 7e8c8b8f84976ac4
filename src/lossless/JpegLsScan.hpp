#pragma once
// JPEG-LS (ITU-T T.87) coding of one 8-bit plane, loss-less, by CharLS. Only
// the scan is kept: the markers around it follow from the plane size and are
// rebuilt by the decoder, which therefore never parses outside headers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

// The scan of a rows x cols plane, or empty when JPEG-LS cannot code it (a
// side above 65535) or CharLS wrote anything but the expected markers.
std::vector<std::uint8_t> JpegLsScan(const std::uint8_t* plane, std::uint32_t rows, std::uint32_t cols);

// Decodes a scan of `size` bytes into the rows x cols bytes at `out`; false
// when it holds a marker or does not decode to exactly that plane.
// Both throw std::bad_alloc when memory runs out, CharLS's own included.
bool DecodeJpegLsScan(const std::uint8_t* scan, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                      std::uint32_t cols);

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
