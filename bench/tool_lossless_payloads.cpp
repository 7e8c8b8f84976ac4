// Loss-less payload study: codes the 256 x 256 tiles (and edge tiles) of the
// shared rasters with our payload coder and with the codecs users would pick
// otherwise, checks every round trip to the bit and prints, per raster, the
// bytes, the ratio and the encode and decode speeds of each.
//
//   bench_tool_lossless_payloads [--tile N] [--repeat R]
//
// Float tiles (elevation grids as 32-bit floats): ours, zstd alone, deflate
// with the floating-point predictor (as GeoTIFF PREDICTOR=3), LERC loss-less.
// Byte tiles (each band as gray-scale, RGBA, semantic classes): ours, zstd
// alone, PNG, WebP loss-less, JPEG-LS.
#include <Lerc_c_api.h>
#include <charls/charls.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "store/LossLessCoding.hpp"
#include "support/SampleData.hpp"

namespace wt = Velmora::Pontix::WaveletCompressorCore;
namespace td = wavetile::testdata;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A tile as raw bytes: rows x cols floats, or rows x cols x channels bytes.
struct Tile {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::uint32_t channels = 1;
    bool isFloat = false;
    Bytes raw;
    const float* floats() const { return reinterpret_cast<const float*>(raw.data()); }
};

struct Candidate {
    std::string name;
    std::function<Bytes(const Tile&)> encode;
    // Decodes into `out` (already sized to the raw bytes); false on failure.
    std::function<bool(const Bytes&, const Tile&, Bytes& out)> decode;
};

// ------------------------------------------------------------------ peers

Bytes ZstdEncode(const Tile& t) {
    Bytes out(ZSTD_compressBound(t.raw.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), t.raw.data(), t.raw.size(), 3));
    return out;
}
bool ZstdDecode(const Bytes& in, const Tile&, Bytes& out) {
    return ZSTD_decompress(out.data(), out.size(), in.data(), in.size()) == out.size();
}

// GeoTIFF's floating-point predictor on one row: the bytes of every value in
// big-endian order gathered into planes, then byte-wise differences along the
// row; the tile is then deflated at zlib's default level.
Bytes DeflateFpEncode(const Tile& t) {
    const std::size_t rowBytes = std::size_t{t.cols} * 4;
    Bytes pre(t.raw.size());
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        const std::uint8_t* src = t.raw.data() + r * rowBytes;
        std::uint8_t* dst = pre.data() + r * rowBytes;
        for (std::uint32_t c = 0; c < t.cols; ++c) {
            for (int k = 0; k < 4; ++k) dst[k * t.cols + c] = src[c * 4 + (3 - k)];
        }
        for (std::size_t i = rowBytes - 1; i > 0; --i) dst[i] = static_cast<std::uint8_t>(dst[i] - dst[i - 1]);
    }
    uLongf len = compressBound(static_cast<uLong>(pre.size()));
    Bytes out(len);
    compress2(out.data(), &len, pre.data(), static_cast<uLong>(pre.size()), Z_DEFAULT_COMPRESSION);
    out.resize(len);
    return out;
}
bool DeflateFpDecode(const Bytes& in, const Tile& t, Bytes& out) {
    Bytes pre(out.size());
    uLongf len = static_cast<uLongf>(pre.size());
    if (uncompress(pre.data(), &len, in.data(), static_cast<uLong>(in.size())) != Z_OK || len != pre.size()) {
        return false;
    }
    const std::size_t rowBytes = std::size_t{t.cols} * 4;
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        std::uint8_t* src = pre.data() + r * rowBytes;
        for (std::size_t i = 1; i < rowBytes; ++i) src[i] = static_cast<std::uint8_t>(src[i] + src[i - 1]);
        std::uint8_t* dst = out.data() + r * rowBytes;
        for (std::uint32_t c = 0; c < t.cols; ++c) {
            for (int k = 0; k < 4; ++k) dst[c * 4 + (3 - k)] = src[k * t.cols + c];
        }
    }
    return true;
}

Bytes LercEncode(const Tile& t) {
    unsigned int size = 0;
    if (lerc_computeCompressedSize(t.raw.data(), 6, 1, static_cast<int>(t.cols), static_cast<int>(t.rows), 1, 0,
                                   nullptr, 0.0, &size) != 0) {
        return {};
    }
    Bytes out(size);
    unsigned int written = 0;
    if (lerc_encode(t.raw.data(), 6, 1, static_cast<int>(t.cols), static_cast<int>(t.rows), 1, 0, nullptr, 0.0,
                    out.data(), size, &written) != 0) {
        return {};
    }
    out.resize(written);
    return out;
}
bool LercDecode(const Bytes& in, const Tile& t, Bytes& out) {
    return lerc_decode(in.data(), static_cast<unsigned>(in.size()), 0, nullptr, 1, static_cast<int>(t.cols),
                       static_cast<int>(t.rows), 1, 6, out.data()) == 0;
}

// PNG at libpng's defaults (zlib level 6, adaptive row filters).
Bytes PngEncode(const Tile& t) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<Bytes*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, t.cols, t.rows, 8, t.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        png_write_row(png, t.raw.data() + std::size_t{r} * t.cols * t.channels);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}
struct PngSource {
    const Bytes* in;
    std::size_t pos;
};
bool PngDecode(const Bytes& in, const Tile& t, Bytes& out) {
    PngSource src{&in, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
        if (n > s->in->size() - s->pos) png_error(p, "short");
        std::memcpy(data, s->in->data() + s->pos, n);
        s->pos += n;
    });
    png_read_info(png, info);
    if (png_get_image_width(png, info) != t.cols || png_get_image_height(png, info) != t.rows) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        png_read_row(png, out.data() + std::size_t{r} * t.cols * t.channels, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// WebP loss-less at cwebp's defaults (-lossless -q 75 -m 4), keeping the
// colour under transparent pixels (-exact) so RGBA round trips.
Bytes WebpEncodeWith(const Tile& t, int preset) {
    WebPConfig config;
    WebPConfigInit(&config);
    if (preset >= 0) WebPConfigLosslessPreset(&config, preset);
    config.lossless = 1;
    config.exact = 1;
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = static_cast<int>(t.cols);
    pic.height = static_cast<int>(t.rows);
    if (t.channels == 4) {
        WebPPictureImportRGBA(&pic, t.raw.data(), static_cast<int>(t.cols * 4));
    } else {
        Bytes rgb(t.raw.size() * 3);
        for (std::size_t i = 0; i < t.raw.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = t.raw[i];
        WebPPictureImportRGB(&pic, rgb.data(), static_cast<int>(t.cols * 3));
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    Bytes out;
    if (WebPEncode(&config, &pic)) out.assign(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&pic);
    return out;
}
Bytes WebpEncode(const Tile& t) { return WebpEncodeWith(t, -1); }
// The fastest loss-less preset (-z 0: method 0, quality 0).
Bytes WebpFastEncode(const Tile& t) { return WebpEncodeWith(t, 0); }
bool WebpDecode(const Bytes& in, const Tile& t, Bytes& out) {
    if (t.channels == 4) {
        return WebPDecodeRGBAInto(in.data(), in.size(), out.data(), out.size(), static_cast<int>(t.cols * 4)) !=
               nullptr;
    }
    Bytes rgb(out.size() * 3);
    if (!WebPDecodeRGBInto(in.data(), in.size(), rgb.data(), rgb.size(), static_cast<int>(t.cols * 3))) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = rgb[3 * i];
    return true;
}

// JPEG-LS as an image tool would write it: CharLS defaults, pixel-interleaved
// samples for RGBA.
Bytes CharlsEncode(const Tile& t) {
    charls_jpegls_encoder* enc = charls_jpegls_encoder_create();
    const charls_frame_info info{t.cols, t.rows, 8, static_cast<std::int32_t>(t.channels)};
    Bytes out;
    std::size_t bound = 0;
    std::size_t written = 0;
    if (charls_jpegls_encoder_set_frame_info(enc, &info) == charls::jpegls_errc::success &&
        charls_jpegls_encoder_set_interleave_mode(
            enc, t.channels == 1 ? charls::interleave_mode::none : charls::interleave_mode::sample) ==
            charls::jpegls_errc::success &&
        charls_jpegls_encoder_get_estimated_destination_size(enc, &bound) == charls::jpegls_errc::success) {
        out.resize(bound);
        if (charls_jpegls_encoder_set_destination_buffer(enc, out.data(), bound) == charls::jpegls_errc::success &&
            charls_jpegls_encoder_encode_from_buffer(enc, t.raw.data(), t.raw.size(), 0) ==
                charls::jpegls_errc::success &&
            charls_jpegls_encoder_get_bytes_written(enc, &written) == charls::jpegls_errc::success) {
            out.resize(written);
        } else {
            out.clear();
        }
    }
    charls_jpegls_encoder_destroy(enc);
    return out;
}
bool CharlsDecode(const Bytes& in, const Tile&, Bytes& out) {
    charls_jpegls_decoder* dec = charls_jpegls_decoder_create();
    const bool ok = charls_jpegls_decoder_set_source_buffer(dec, in.data(), in.size()) == charls::jpegls_errc::success &&
                    charls_jpegls_decoder_read_header(dec) == charls::jpegls_errc::success &&
                    charls_jpegls_decoder_decode_to_buffer(dec, out.data(), out.size(), 0) ==
                        charls::jpegls_errc::success;
    charls_jpegls_decoder_destroy(dec);
    return ok;
}

// ------------------------------------------------------------------ ours

bool OursDecode(const Bytes& in, const Tile& t, Bytes& out) {
    if (t.isFloat) {
        return wt::DecodeFloatPayload(in.data(), in.size(), reinterpret_cast<float*>(out.data()), t.rows, t.cols);
    }
    return wt::DecodeBytePayload(in.data(), in.size(), out.data(), t.rows, t.cols, t.channels);
}

std::vector<Candidate> FloatCandidates() {
    const auto fixed = [](wt::FloatPredictor p, bool signMagnitude) {
        return [p, signMagnitude](const Tile& t) {
            return wt::lossless::EncodeFloatPlanes(t.floats(), t.rows, t.cols, p, signMagnitude);
        };
    };
    return {
        {"ours", [](const Tile& t) { return wt::EncodeFloatPayload(t.floats(), t.rows, t.cols); }, OursDecode},
        {"  ours, left, zigzag only", fixed(wt::FloatPredictor::Left, false), OursDecode},
        {"  ours, left, sign+magnitude only", fixed(wt::FloatPredictor::Left, true), OursDecode},
        {"  ours, gradient, zigzag only", fixed(wt::FloatPredictor::Gradient, false), OursDecode},
        {"  ours, gradient, sign+magnitude only", fixed(wt::FloatPredictor::Gradient, true), OursDecode},
        {"zstd -3 alone", ZstdEncode, ZstdDecode},
        {"deflate + float predictor", DeflateFpEncode, DeflateFpDecode},
        {"LERC loss-less", LercEncode, LercDecode},
    };
}

std::vector<Candidate> ByteCandidates() {
    const auto fixed = [](wt::BytePredictor p) {
        return [p](const Tile& t) { return wt::lossless::EncodeBytePlanes(t.raw.data(), t.rows, t.cols, t.channels, p); };
    };
    return {
        {"ours",
         [](const Tile& t) { return wt::EncodeBytePayload(t.raw.data(), t.rows, t.cols, t.channels); },
         OursDecode},
        {"  ours, median + zstd only", fixed(wt::BytePredictor::Median), OursDecode},
        {"  ours, left + zstd only", fixed(wt::BytePredictor::Left), OursDecode},
        {"  ours, zstd only", fixed(wt::BytePredictor::None), OursDecode},
        {"  ours, JPEG-LS only",
         [](const Tile& t) { return wt::lossless::EncodeJpegLsPlanes(t.raw.data(), t.rows, t.cols, t.channels); },
         OursDecode},
        {"zstd -3 alone", ZstdEncode, ZstdDecode},
        {"PNG (libpng defaults)", PngEncode, PngDecode},
        {"WebP loss-less (-q 75 -m 4 -exact)", WebpEncode, WebpDecode},
        {"WebP loss-less fastest (-z 0 -exact)", WebpFastEncode, WebpDecode},
        {"JPEG-LS (CharLS)", CharlsEncode, CharlsDecode},
    };
}

// ------------------------------------------------------------------ tiles

std::vector<Tile> FloatTiles(const td::FloatRaster& r, int side) {
    std::vector<Tile> tiles;
    for (int y = 0; y < r.height; y += side) {
        for (int x = 0; x < r.width; x += side) {
            const std::vector<float> v = td::CutTile(r, x, y, side, side);
            Tile t;
            t.cols = static_cast<std::uint32_t>(std::min(side, r.width - x));
            t.rows = static_cast<std::uint32_t>(std::min(side, r.height - y));
            t.isFloat = true;
            t.raw.resize(v.size() * 4);
            std::memcpy(t.raw.data(), v.data(), t.raw.size());
            tiles.push_back(std::move(t));
        }
    }
    return tiles;
}

std::vector<Tile> ByteTiles(const td::ByteRaster& r, int side) {
    std::vector<Tile> tiles;
    for (int y = 0; y < r.height; y += side) {
        for (int x = 0; x < r.width; x += side) {
            Tile t;
            t.cols = static_cast<std::uint32_t>(std::min(side, r.width - x));
            t.rows = static_cast<std::uint32_t>(std::min(side, r.height - y));
            t.channels = static_cast<std::uint32_t>(r.bands);
            t.raw = td::CutTile(r, x, y, side, side);
            tiles.push_back(std::move(t));
        }
    }
    return tiles;
}

td::ByteRaster Band(const td::ByteRaster& r, int band) {
    td::ByteRaster g;
    g.width = r.width;
    g.height = r.height;
    g.bands = 1;
    g.pixels.resize(static_cast<std::size_t>(r.width) * r.height);
    for (std::size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = r.pixels[i * r.bands + band];
    return g;
}

td::ByteRaster Enlarge(const td::ByteRaster& r, int factor) {
    td::ByteRaster g = r;
    g.width = r.width * factor;
    g.height = r.height * factor;
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height * r.bands);
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            for (int b = 0; b < r.bands; ++b) {
                g.pixels[(static_cast<std::size_t>(y) * g.width + x) * r.bands + b] =
                    r.pixels[(static_cast<std::size_t>(y / factor) * r.width + x / factor) * r.bands + b];
            }
        }
    }
    return g;
}

// ------------------------------------------------------------------ measure

struct Result {
    std::size_t bytes = 0;
    double encodeMBs = 0;
    double decodeMBs = 0;
    bool exact = true;
    std::vector<std::size_t> perTile;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Measures all candidates on the same tiles. The timed passes take turns
// (pass k of every candidate, then pass k + 1), so that load from other work
// on a shared machine falls on all of them alike; each speed is the best pass.
std::vector<Result> MeasureAll(const std::vector<Candidate>& cands, const std::vector<Tile>& tiles, int repeat) {
    std::size_t raw = 0;
    for (const Tile& t : tiles) raw += t.raw.size();
    const std::size_t m = cands.size();
    std::vector<Result> res(m);
    std::vector<std::vector<Bytes>> coded(m, std::vector<Bytes>(tiles.size()));
    std::vector<std::vector<Bytes>> outs(m);
    for (auto& o : outs) {
        for (const Tile& t : tiles) o.emplace_back(t.raw.size(), 0);
    }
    std::vector<double> bestEncode(m, 1e30);
    std::vector<double> bestDecode(m, 1e30);
    for (int k = 0; k < repeat; ++k) {
        for (std::size_t c = 0; c < m; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < tiles.size(); ++i) coded[c][i] = cands[c].encode(tiles[i]);
            bestEncode[c] = std::min(bestEncode[c], Seconds(std::chrono::steady_clock::now() - t0));
        }
    }
    for (int k = 0; k < repeat; ++k) {
        for (std::size_t c = 0; c < m; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                if (coded[c][i].empty() || !cands[c].decode(coded[c][i], tiles[i], outs[c][i])) res[c].exact = false;
            }
            bestDecode[c] = std::min(bestDecode[c], Seconds(std::chrono::steady_clock::now() - t0));
        }
    }
    for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            if (outs[c][i] != tiles[i].raw) res[c].exact = false;
            res[c].bytes += coded[c][i].size();
            res[c].perTile.push_back(coded[c][i].size());
        }
        res[c].encodeMBs = static_cast<double>(raw) / 1e6 / bestEncode[c];
        res[c].decodeMBs = static_cast<double>(raw) / 1e6 / bestDecode[c];
    }
    return res;
}

struct Totals {
    std::vector<std::size_t> bytes;
    std::size_t raw = 0;
};

void Report(const std::string& title, const std::vector<Tile>& tiles, const std::vector<Candidate>& cands,
            std::size_t firstPeer, int repeat, Totals& totals) {
    if (tiles.empty()) return;
    std::size_t raw = 0;
    for (const Tile& t : tiles) raw += t.raw.size();
    std::printf("\n%s: %zu tiles, %zu raw bytes\n", title.c_str(), tiles.size(), raw);
    std::printf("  %-40s %10s %7s %10s %10s\n", "coder", "bytes", "ratio", "enc MB/s", "dec MB/s");
    const std::vector<Result> results = MeasureAll(cands, tiles, repeat);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        const Result& r = results[k];
        std::printf("  %-40s %10zu %7.3f %10.1f %10.1f%s\n", cands[k].name.c_str(), r.bytes,
                    static_cast<double>(raw) / static_cast<double>(r.bytes), r.encodeMBs, r.decodeMBs,
                    r.exact ? "" : "  NOT EXACT");
    }
    // Per tile: how often ours is no larger than the smallest peer.
    std::size_t wins = 0;
    std::size_t bestPeerBytes = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        std::size_t best = SIZE_MAX;
        for (std::size_t k = firstPeer; k < results.size(); ++k) best = std::min(best, results[k].perTile[i]);
        bestPeerBytes += best;
        if (results[0].perTile[i] <= best) ++wins;
    }
    std::printf("  ours <= best peer on %zu of %zu tiles; best peer per tile totals %zu bytes (ours %+.2f %%)\n",
                wins, tiles.size(), bestPeerBytes,
                100.0 * (static_cast<double>(results[0].bytes) / static_cast<double>(bestPeerBytes) - 1.0));
    if (totals.bytes.empty()) totals.bytes.assign(cands.size(), 0);
    for (std::size_t k = 0; k < cands.size(); ++k) totals.bytes[k] += results[k].bytes;
    totals.raw += raw;
}

void PrintTotals(const std::string& title, const std::vector<Candidate>& cands, const Totals& totals) {
    if (totals.bytes.empty()) return;
    std::printf("\n%s, all rasters: %zu raw bytes\n", title.c_str(), totals.raw);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        std::printf("  %-40s %10zu %7.3f\n", cands[k].name.c_str(), totals.bytes[k],
                    static_cast<double>(totals.raw) / static_cast<double>(totals.bytes[k]));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int side = 256;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--tile") side = std::atoi(argv[i + 1]);
        if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
    }
    if (side < 1 || repeat < 1) {
        std::fprintf(stderr, "usage: %s [--tile N] [--repeat R]\n", argv[0]);
        return 2;
    }
    if (td::SharedDataDir().empty()) {
        std::fprintf(stderr, "bench_tool_lossless_payloads: shared data folder not found\n");
        return 1;
    }
    std::printf("Loss-less payloads, %dx%d tiles and edge tiles; speeds are best of %d passes.\n", side, side,
                repeat);

    const std::vector<Candidate> floats = FloatCandidates();
    const std::vector<Candidate> bytes = ByteCandidates();
    const std::size_t floatPeers = 5;  // candidates before this index are ours
    const std::size_t bytePeers = 5;

    Totals floatTotals;
    for (const std::string& name : td::ElevationRasters()) {
        const auto r = td::ReadFloatBand(td::SharedRaster(name));
        if (!r) continue;
        Report(name + " (float)", FloatTiles(*r, side), floats, floatPeers, repeat, floatTotals);
    }

    Totals grayTotals;
    Totals rgbaTotals;
    Totals classTotals;
    for (const std::string& name : td::ImageRasters()) {
        const auto r = td::ReadByteRaster(td::SharedRaster(name));
        if (!r) continue;
        if (name == "landcover_classes_byte.tif") {
            Report(name + " (semantic)", ByteTiles(Band(*r, 0), side), bytes, bytePeers, repeat, classTotals);
            // The raster is a single small tile; its classes blown up 4x
            // (nearest neighbour) give full-size class tiles for the speed.
            Report(name + " x4 nearest, synthetic (semantic)", ByteTiles(Enlarge(Band(*r, 0), 4), side), bytes,
                   bytePeers, repeat, classTotals);
            continue;
        }
        for (int b = 0; b < r->bands; ++b) {
            Report(name + " band " + std::to_string(b + 1) + " (gray)", ByteTiles(Band(*r, b), side), bytes, bytePeers,
                   repeat, grayTotals);
        }
        if (r->bands >= 3) {
            const auto rgba = td::ReadRGBA(td::SharedRaster(name));
            if (rgba) Report(name + " (RGBA)", ByteTiles(*rgba, side), bytes, bytePeers, repeat, rgbaTotals);
        }
    }
    PrintTotals("Float tiles", floats, floatTotals);
    PrintTotals("Gray tiles", bytes, grayTotals);
    PrintTotals("RGBA tiles", bytes, rgbaTotals);
    PrintTotals("Semantic tiles", bytes, classTotals);
    return 0;
}
