// Lossy image records on real rasters: Code and Decode speed of one 256 x 256
// tile and of a 1024 x 1024 image coded tile by tile (16 tiles), with the
// bits per pixel, the PSNR and the achieved mean relative plane error, for
// gray-scale (hillshade_gray_byte.tif, camera_gray.png) and RGBA
// (landsat_rgb_byte.tif, aerial_rgba_byte.tif) layers at rel_err 0.01, 0.02
// and 0.05. Rasters smaller than 1024 x 1024 are mirrored to that size; of
// larger ones the window with the most non-zero pixels is taken. The single
// tile is the image's top-left one.
//
// Then a breakdown of one gray 256 x 256 coding into its steps (forward
// transform, whole-stream coding, one search trial: prefix decoding, inverse
// transform, extraction and error), as time ratios measured in the same run.
//
// Times are the best of several runs (shared, noisy machines); MB/s counts
// raw tile bytes. Usage: bench_tool_images [repetitions]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/WaveletCompressor.hpp"
#include "coding/PlainSPIHT.hpp"
#include "pipelines/Compressor_2D.hpp"
#include "support/SampleData.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/ImageRGBA.hpp"

namespace {

using Codec = Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Params = Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;
using VLSystem::Dimension2D;
using VLSystem::ObjectsEnum;
namespace data = wavetile::testing;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 1024;
constexpr int kTile = 256;

struct Image {
    std::string name;
    bool rgba = false;
    std::vector<std::uint8_t> pixels;  // kSide x kSide, 1 or 4 bytes each
    // This counts bytes per pixel, 1 or 4. The variable of the same name in Row is a different
    // quantity, the coded bits per pixel.
    std::size_t bpp() const { return rgba ? 4 : 1; }
};

// Reflects an index that is zero or more into 0..n-1, repeating the edge pixel at each turn. With
// n = 3 the period is 6, so indices 0 to 5 give 0, 1, 2, 2, 1, 0, and index 4 becomes 6 - 1 - 4 =
// 1. Indices already below n come back unchanged, so larger rasters are read without reflection.
int Mirror(int i, int n) {
    const int period = 2 * n;
    i %= period;
    return i < n ? i : period - 1 - i;
}

bool Load(const std::string& name, bool rgba, Image& image) {
    const auto raster =
        rgba ? data::ReadRGBA(data::SharedRaster(name)) : data::ReadByteRaster(data::SharedRaster(name));
    if (!raster) return false;
    image.name = name;
    image.rgba = rgba;
    const std::size_t bpp = image.bpp();
    const auto bands = static_cast<std::size_t>(raster->bands);
    // A raster larger than the image: the window with the most non-zero
    // pixels (the aerial photo is mostly empty).
    int x0 = 0, y0 = 0;
    std::size_t most = 0;
    for (int wy = 0; wy + kSide <= raster->height; wy += 32) {
        for (int wx = 0; wx + kSide <= raster->width; wx += 32) {
            std::size_t count = 0;
            for (int y = wy; y < wy + kSide; y += 8) {
                for (int x = wx; x < wx + kSide; x += 8) {
                    count += raster->pixels[(static_cast<std::size_t>(y) * raster->width + x) * bands] != 0;
                }
            }
            if (count > most) {
                most = count;
                x0 = wx;
                y0 = wy;
            }
        }
    }
    image.pixels.resize(std::size_t{kSide} * kSide * bpp);
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const std::size_t src = static_cast<std::size_t>(Mirror(y0 + y, raster->height)) * raster->width +
                                    Mirror(x0 + x, raster->width);
            for (std::size_t b = 0; b < bpp; ++b) {
                image.pixels[(std::size_t{static_cast<std::uint32_t>(y)} * kSide + x) * bpp + b] =
                    raster->pixels[src * bands + (rgba ? b : 0)];
            }
        }
    }
    return true;
}

std::vector<std::uint8_t> Cut(const Image& image, int x0, int y0) {
    const std::size_t bpp = image.bpp();
    std::vector<std::uint8_t> tile(std::size_t{kTile} * kTile * bpp);
    for (int y = 0; y < kTile; ++y) {
        const std::uint8_t* row = image.pixels.data() + (static_cast<std::size_t>(y0 + y) * kSide + x0) * bpp;
        std::copy(row, row + kTile * bpp,
                  tile.begin() + static_cast<std::ptrdiff_t>(std::size_t{static_cast<std::uint32_t>(y)} * kTile * bpp));
    }
    return tile;
}

void Paste(Image& image, const std::vector<std::uint8_t>& tile, int x0, int y0) {
    const std::size_t bpp = image.bpp();
    for (int y = 0; y < kTile; ++y) {
        std::copy(
            tile.begin() + static_cast<std::ptrdiff_t>(std::size_t{static_cast<std::uint32_t>(y)} * kTile * bpp),
            tile.begin() + static_cast<std::ptrdiff_t>(std::size_t{static_cast<std::uint32_t>(y) + 1} * kTile * bpp),
            image.pixels.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(y0 + y) * kSide + x0) * bpp));
    }
}

// Builds a codec whose largest tile is exactly the benchmark tile. Row makes one codec per layer
// and error target and reuses it for all its tiles and repetitions, so set-up cost stays out of
// the timings.
Codec MakeCodec(ObjectsEnum layer, double relErr) {
    Params p;
    p.CompressionMode = 1;
    p.InitMaxNumTileRow = kTile;
    p.InitMaxNumTileColumn = kTile;
    p.NoValue = 0.0f;
    p.rel_err = relErr;
    p.LayerType = layer;
    Codec codec(&p);
    codec.SetParameters(&p, 32);
    return codec;
}

// Runs f reps times and returns the shortest run in seconds. Whatever the last run wrote stays in
// the captured variables, and callers rely on that: Row decodes the record that the timed coding
// left behind. With reps below 1 nothing runs and 1e300 comes back.
template <class F>
double BestSeconds(int reps, F&& f) {
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

// Allocates the output at the size the codec asks for and then shrinks it to the packed length, so
// the result's size is the true record size used for bits per pixel. The allocation is part of the
// time measured around this call. A non-zero return code ends the program, as a partial table
// would be of no use.
std::vector<std::uint8_t> Code(Codec& codec, const std::vector<std::uint8_t>& tile) {
    Dimension2D dim{kTile, kTile};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
    std::int32_t packed = 0;
    if (codec.Code(tile.data(), static_cast<std::int32_t>(tile.size()), &dim, out.data(), packed) != 0) {
        std::fprintf(stderr, "Code failed\n");
        std::exit(1);
    }
    out.resize(static_cast<std::size_t>(packed));
    return out;
}

// The tile must already have its full raw size, because only its data pointer is passed on and
// nothing here resizes it.
void Decode(Codec& codec, const std::vector<std::uint8_t>& rec, std::vector<std::uint8_t>& tile) {
    if (codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, tile.data()) != 0) {
        std::fprintf(stderr, "Decode failed\n");
        std::exit(1);
    }
}

// Computes 10 * log10(255^2 / mse). A mean squared error of 6.5025 gives 65025 / 6.5025 = 10000,
// hence 40 dB. Identical images would divide by zero, so they report 99 instead. For RGBA n counts
// three of the four bytes of each pixel.
double PSNROf(const Image& a, const Image& b) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        if (a.rgba && i % 4 == 3) continue;  // colour channels only
        const double d = static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
        sum += d * d;
        ++n;
    }
    const double mse = sum / static_cast<double>(n);
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Gray: the plane error of the decoded image. RGBA: that of its Y plane
// (both images converted to Y, Cb, Cr), the plane the search measures.
double PlaneErrorOf(const Image& original, const Image& decoded) {
    if (!original.rgba) return PlaneError(original.pixels.data(), decoded.pixels.data(), original.pixels.size());
    // The conversion works in place, so it is given copies; the originals are still needed by the
    // caller. Y then sits in the first byte of each four-byte pixel.
    auto a = original.pixels;
    auto b = decoded.pixels;
    ImageRGBA().ConvertRGBToYCbCr(a.data(), static_cast<std::int32_t>(a.size()));
    ImageRGBA().ConvertRGBToYCbCr(b.data(), static_cast<std::int32_t>(b.size()));
    std::vector<std::uint8_t> ya(a.size() / 4), yb(b.size() / 4);
    for (std::size_t i = 0; i < ya.size(); ++i) {
        ya[i] = a[4 * i];
        yb[i] = b[4 * i];
    }
    return PlaneError(ya.data(), yb.data(), ya.size());
}

void Row(const Image& image, double relErr, int reps) {
    const ObjectsEnum layer = image.rgba ? ObjectsEnum::ImageRGBA : ObjectsEnum::GrayScale;
    Codec codec = MakeCodec(layer, relErr);
    const double tileMB = static_cast<double>(kTile) * kTile * image.bpp() / 1e6;

    const auto tile = Cut(image, 0, 0);
    std::vector<std::uint8_t> rec;
    const double tileCode = BestSeconds(reps, [&] { rec = Code(codec, tile); });
    std::vector<std::uint8_t> back(tile.size());
    const double tileDecode = BestSeconds(reps, [&] { Decode(codec, rec, back); });

    std::vector<std::vector<std::uint8_t>> records(16);
    const double imageCode = BestSeconds(std::max(1, reps / 3), [&] {
        for (int t = 0; t < 16; ++t)
            records[static_cast<std::size_t>(t)] = Code(codec, Cut(image, (t % 4) * kTile, (t / 4) * kTile));
    });
    Image decoded = image;
    std::vector<std::vector<std::uint8_t>> tiles(16, std::vector<std::uint8_t>(tile.size()));
    const double imageDecode = BestSeconds(std::max(1, reps / 3), [&] {
        for (int t = 0; t < 16; ++t)
            Decode(codec, records[static_cast<std::size_t>(t)], tiles[static_cast<std::size_t>(t)]);
    });
    std::size_t bytes = 0;
    for (int t = 0; t < 16; ++t) {
        Paste(decoded, tiles[static_cast<std::size_t>(t)], (t % 4) * kTile, (t / 4) * kTile);
        bytes += records[static_cast<std::size_t>(t)].size();
    }
    const double bpp = 8.0 * static_cast<double>(bytes) / (double{kSide} * kSide);
    std::printf("| %-24s | %4.2f | %8.1f | %8.1f | %8.1f | %8.1f | %6.3f | %6.2f | %7.4f |\n", image.name.c_str(),
                relErr, tileMB / tileCode, tileMB / tileDecode, 16 * tileMB / imageCode, 16 * tileMB / imageDecode, bpp,
                PSNROf(image, decoded), PlaneErrorOf(image, decoded));
}

// The steps of one gray tile coding, timed separately in this run.
void Breakdown(const Image& image, int reps) {
    const auto tile = Cut(image, 0, 0);
    const std::size_t n = tile.size();
    std::vector<double> grid(n), work(n);
    ExtendImage(tile.data(), grid.data(), kTile, kTile, kTile, kTile);
    const double extend = BestSeconds(reps, [&] { ExtendImage(tile.data(), work.data(), kTile, kTile, kTile, kTile); });
    const double forward = BestSeconds(reps, [&] {
        work = grid;
        Daub97().Analysis2D(work.data(), kTile, kTile, 8, true);
    });
    work = grid;
    Daub97().Analysis2D(work.data(), kTile, kTile, 8, true);
    const std::vector<double> coefficients = work;
    std::vector<std::uint8_t> stream(n);
    std::int32_t length = 0;
    const double encode = BestSeconds(reps, [&] {
        SPIHT().SPIHTEncodeDWT(coefficients.data(), kTile, kTile, 8, stream.data(), static_cast<std::int32_t>(n) - 34,
                               length);
    });
    // A trial at about a fifth of the stream (where the searches end for these targets).
    const std::int32_t prefix = std::max(2, length / 5);
    const double decode =
        BestSeconds(reps, [&] { SPIHT().SPIHTDecodeDWT(work.data(), kTile, kTile, 8, stream.data(), prefix); });
    const double inverse = BestSeconds(reps,
                                       [&] {
                                           SPIHT().SPIHTDecodeDWT(work.data(), kTile, kTile, 8, stream.data(), prefix);
                                           Daub97().Synthesis2D(work.data(), kTile, kTile, 8, true);
                                       }) -
                           decode;
    std::vector<std::uint8_t> trial(n);
    volatile double sink = 0.0;
    const double measure = BestSeconds(reps, [&] {
        ExtractImage(work.data(), trial.data(), kTile, kTile, kTile, kTile);
        sink = sink + PlaneError(tile.data(), trial.data(), n);
    });
    const double trialTotal = decode + inverse + measure;
    std::printf("\nSteps of one 256 x 256 gray coding (%s, stream %d bytes, trial prefix %d bytes):\n",
                image.name.c_str(), length, prefix);
    std::printf("| step | ms | share of one trial |\n|---|---|---|\n");
    std::printf("| extend | %.3f | |\n| forward Daub97 | %.3f | |\n| whole-stream SPIHT coding | %.3f | |\n",
                extend * 1e3, forward * 1e3, encode * 1e3);
    std::printf("| trial: prefix decoding | %.3f | %.0f %% |\n", decode * 1e3, 100 * decode / trialTotal);
    std::printf("| trial: inverse Daub97 | %.3f | %.0f %% |\n", inverse * 1e3, 100 * inverse / trialTotal);
    std::printf("| trial: extract + plane error | %.3f | %.0f %% |\n", measure * 1e3, 100 * measure / trialTotal);
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const struct {
        const char* name;
        bool rgba;
    } inputs[] = {{"hillshade_gray_byte.tif", false},
                  {"camera_gray.png", false},
                  {"landsat_rgb_byte.tif", true},
                  {"aerial_rgba_byte.tif", true}};
    std::printf(
        "| image | rel_err | tile Code MB/s | tile Decode MB/s | image Code MB/s | image Decode MB/s | bits/pixel | "
        "PSNR dB | plane error |\n|---|---|---|---|---|---|---|---|---|\n");
    std::vector<Image> gray;
    for (const auto& in : inputs) {
        Image image;
        if (!Load(in.name, in.rgba, image)) {
            std::printf("| %s | absent | | | | | | | |\n", in.name);
            continue;
        }
        for (double relErr : {0.01, 0.02, 0.05}) Row(image, relErr, reps);
        if (!in.rgba) gray.push_back(image);
    }
    if (!gray.empty()) Breakdown(gray.back(), reps);
    return 0;
}
