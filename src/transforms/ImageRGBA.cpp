#include "transforms/ImageRGBA.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "transforms/TransformKernels.hpp"

namespace {

std::size_t WholePixels(std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) / 4 : 0; }

// The per-round shares of the three streams: each gives n_s / N or one byte
// more per round, the extra bytes falling in the later rounds, n_s in all.
// 64-bit arithmetic: (share + 1) * N can exceed the 32-bit range.
class RoundShares {
public:
    RoundShares(std::int32_t nLum, std::int32_t nCb, std::int32_t nCr) {
        const std::int64_t lengths[3] = {std::max(nLum, 0), std::max(nCb, 0), std::max(nCr, 0)};
        rounds_ = std::min({lengths[0], lengths[1], lengths[2]});
        for (int s = 0; s < 3; ++s) {
            length_[s] = lengths[s];
            base_[s] = rounds_ > 0 ? lengths[s] / rounds_ : 0;
        }
    }

    std::int64_t rounds() const { return rounds_; }

    // Shares of the next round, in the order lum, cb, cr.
    void Next(std::int64_t shares[3]) {
        for (int s = 0; s < 3; ++s) {
            const std::int64_t v = length_[s] + error_[s];
            if (v >= (base_[s] + 1) * rounds_) {
                shares[s] = base_[s] + 1;
            } else {
                shares[s] = base_[s];
            }
            error_[s] = v - shares[s] * rounds_;
        }
    }

private:
    std::int64_t rounds_ = 0;
    std::int64_t length_[3] = {0, 0, 0};
    std::int64_t base_[3] = {0, 0, 0};
    std::int64_t error_[3] = {0, 0, 0};
};

}  // namespace

// The per-pixel steps (ColourWeights.hpp, in this order, every value rounded
// as RoundToWhole rounds it):
//   to Y, Cb, Cr: y = round((0.299 r + 0.587 g) + 0.114 b),
//                 cb = round((b - y) / 1.772 + 127.5), cr = round((r - y) / 1.402 + 127.5);
//   back:         r = round(y + (cr - 127.5) 1.402), b = round(y + (cb - 127.5) 1.772),
//                 g = round(((y - 0.114 b) - 0.299 r) / 0.587);
// each result clamped to 0 .. 255. The kernels run them on several pixels at once.
void ImageRGBA::ConvertRGBToYCbCr(std::uint8_t* buf, std::int32_t n) const {
    Velmora::Pontix::WaveletCompressorCore::kernels::ActiveKernels().rgbToYCbCr(buf, WholePixels(n));
}

void ImageRGBA::ConvertYCbCrToRGB(std::uint8_t* buf, std::int32_t n) const {
    Velmora::Pontix::WaveletCompressorCore::kernels::ActiveKernels().yCbCrToRgb(buf, WholePixels(n));
}

void ImageRGBA::MergeChannels(std::uint8_t* buf, const std::uint8_t* lum, const std::uint8_t* cb,
                              const std::uint8_t* cr, std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr) const {
    ::MergeChannels(buf, lum, cb, cr, n_lum, n_cb, n_cr);
}

void ImageRGBA::SplitChannels(const std::uint8_t* buf, std::uint8_t* lum, std::uint8_t* cb, std::uint8_t* cr,
                              std::int32_t n_buf, std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr,
                              std::int32_t& count_lum, std::int32_t& count_cb, std::int32_t& count_cr) const {
    ::SplitChannels(buf, lum, cb, cr, n_buf, n_lum, n_cb, n_cr, count_lum, count_cb, count_cr);
}

void MergeChannels(std::uint8_t* buf, const std::uint8_t* lum, const std::uint8_t* cb, const std::uint8_t* cr,
                   std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr) {
    RoundShares shares(n_lum, n_cb, n_cr);
    const std::uint8_t* src[3] = {lum, cb, cr};
    for (std::int64_t round = 0; round < shares.rounds(); ++round) {
        std::int64_t take[3];
        shares.Next(take);
        for (int s = 0; s < 3; ++s) {
            const std::size_t bytes = static_cast<std::size_t>(take[s]);
            std::memcpy(buf, src[s], bytes);
            buf += bytes;
            src[s] += bytes;
        }
    }
}

void SplitChannels(const std::uint8_t* buf, std::uint8_t* lum, std::uint8_t* cb, std::uint8_t* cr, std::int32_t n_buf,
                   std::int32_t n_lum, std::int32_t n_cb, std::int32_t n_cr, std::int32_t& count_lum,
                   std::int32_t& count_cb, std::int32_t& count_cr) {
    std::int32_t* counts[3] = {&count_lum, &count_cb, &count_cr};
    for (std::int32_t* c : counts) *c = 0;
    RoundShares shares(n_lum, n_cb, n_cr);
    std::uint8_t* dst[3] = {lum, cb, cr};
    const std::int64_t room[3] = {std::max(n_lum, 0), std::max(n_cb, 0), std::max(n_cr, 0)};
    std::int64_t left = std::max(n_buf, 0);
    for (std::int64_t round = 0; round < shares.rounds() && left > 0; ++round) {
        std::int64_t take[3];
        shares.Next(take);
        for (int s = 0; s < 3; ++s) {
            // The shares add up to each stream's length; the room check only
            // makes the bound explicit.
            const std::int64_t bytes = std::min({take[s], left, room[s] - *counts[s]});
            if (bytes <= 0) continue;
            std::memcpy(dst[s] + *counts[s], buf, static_cast<std::size_t>(bytes));
            buf += bytes;
            left -= bytes;
            *counts[s] += static_cast<std::int32_t>(bytes);
        }
    }
}
