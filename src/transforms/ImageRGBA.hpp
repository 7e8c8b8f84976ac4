#pragma once
// Colour steps of RGBA tile coding: in-place conversion between RGBA and
// Y, Cb, Cr, A pixels (4 bytes each), and the interleaving of the three
// coded colour streams into one, in rounds that give each stream a share
// proportional to its length, so that any prefix of the merged stream holds
// prefixes of similar relative length of all three.
#include <cstdint>

class ImageRGBA {
public:
    // Converts the whole pixels of buf[0 .. n) (n / 4 of them; a trailing
    // partial pixel is left alone) from R, G, B, A to Y, Cb, Cr, A.
    void ConvertRGBToYCbCr(std::uint8_t* buf, std::int32_t n) const;
    // Converts whole pixels back from Y, Cb, Cr, A to R, G, B, A.
    void ConvertYCbCrToRGB(std::uint8_t* buf, std::int32_t n) const;
    // See the free functions below.
    void MergeChannels(std::uint8_t* buf, const std::uint8_t* lum, const std::uint8_t* cb, const std::uint8_t* cr,
                       std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr) const;
    void SplitChannels(const std::uint8_t* buf, std::uint8_t* lum, std::uint8_t* cb, std::uint8_t* cr,
                       std::int32_t n_buf, std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr,
                       std::int32_t& count_lum, std::int32_t& count_cb, std::int32_t& count_cr) const;
};

// Interleaves the streams `lum`, `cb`, `cr` (n_lum, n_cb, n_cr bytes) into
// `buf`, which receives exactly n_lum + n_cb + n_cr bytes. The number of
// rounds is the shortest length; when a length is 0 or negative there are no
// rounds and nothing is written.
void MergeChannels(std::uint8_t* buf, const std::uint8_t* lum, const std::uint8_t* cb, const std::uint8_t* cr,
                   std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr);

// Undoes MergeChannels for the full stream lengths n_lum, n_cb, n_cr, reading
// at most n_buf bytes of `buf` (a merged stream may be cut short, e.g. from a
// record). Writes at most n_lum, n_cb, n_cr bytes to lum, cb, cr; the counters
// receive how many bytes each stream got. Any length may come from damaged
// data: negative ones count as 0, and a zero stream length means no rounds
// (all counters 0), as in MergeChannels.
void SplitChannels(const std::uint8_t* buf, std::uint8_t* lum, std::uint8_t* cb, std::uint8_t* cr, std::int32_t n_buf,
                   std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr, std::int32_t& count_lum,
                   std::int32_t& count_cb, std::int32_t& count_cr);
