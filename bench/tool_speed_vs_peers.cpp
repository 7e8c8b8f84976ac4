// Code and Decode speed against peer codecs at equal achieved error: OpenJPEG
// (irreversible 9/7, one quality layer, one thread) for gray-scale and RGBA
// tiles, LERC and ZFP (fixed accuracy) for attribute tiles. Our records are
// made at a rel_err target; each peer's setting (compression ratio, maximum
// error, tolerance) is then bisected until its mean relative error over the
// same tiles matches ours within 1 %. Error: mean of |decoded - original| /
// |original| over the nodes with a non-zero original (and, for attribute
// tiles, not no-value), over all channel bytes of RGBA tiles.
//
// Tiles: the full 256 x 256 windows of the rasters (attribute windows
// without no-value nodes). Times are the best of the repetitions, each
// running every codec once over all tiles in turn; MB/s counts raw bytes.
// Usage: bench_tool_speed_vs_peers [repetitions]
#include <Lerc_c_api.h>
#include <openjpeg.h>
#include <zfp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSide = 256;

template <class T>
double MeanRelativeError(const std::vector<T>& ref, const std::vector<T>& out, float noValue) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double o = static_cast<double>(ref[i]);
        if (o == 0.0 || (std::is_floating_point_v<T> && ref[i] == static_cast<T>(noValue))) continue;
        sum += std::fabs(static_cast<double>(out[i]) - o) / std::fabs(o);
        ++n;
    }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// A codec under test: codes one tile, decodes one record.
struct Peer {
    std::string name;
    std::function<Bytes(std::size_t tile)> code;
    std::function<void(std::size_t tile, const Bytes&, std::vector<std::uint8_t>& out)> decode;
};

// --- OpenJPEG over memory ------------------------------------------------------

struct MemoryStream {
    Bytes* bytes;
    std::size_t at = 0;
};

OPJ_SIZE_T WriteMem(void* buf, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    if (m->at + n > m->bytes->size()) m->bytes->resize(m->at + n);
    std::memcpy(m->bytes->data() + m->at, buf, n);
    m->at += n;
    return n;
}
OPJ_SIZE_T ReadMem(void* buf, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    if (m->at >= m->bytes->size()) return static_cast<OPJ_SIZE_T>(-1);
    n = std::min<OPJ_SIZE_T>(n, m->bytes->size() - m->at);
    std::memcpy(buf, m->bytes->data() + m->at, n);
    m->at += n;
    return n;
}
OPJ_OFF_T SkipMem(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    m->at = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(m->at) + n);
    return n;
}
OPJ_BOOL SeekMem(OPJ_OFF_T n, void* user) {
    static_cast<MemoryStream*>(user)->at = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}

opj_stream_t* OpenStream(MemoryStream& m, bool input) {
    opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
    opj_stream_set_user_data(s, &m, nullptr);
    opj_stream_set_user_data_length(s, m.bytes->size());
    opj_stream_set_write_function(s, WriteMem);
    opj_stream_set_read_function(s, ReadMem);
    opj_stream_set_skip_function(s, SkipMem);
    opj_stream_set_seek_function(s, SeekMem);
    return s;
}

Bytes JpegEncode(const std::uint8_t* px, int w, int h, int comps, float ratio) {
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    p.tcp_rates[0] = ratio;
    p.cp_disto_alloc = 1;
    p.irreversible = 1;
    p.numresolution = 6;
    p.tcp_mct = comps >= 3 ? 1 : 0;
    std::vector<opj_image_cmptparm_t> cp(static_cast<std::size_t>(comps));
    for (auto& c : cp) {
        std::memset(&c, 0, sizeof c);
        c.dx = c.dy = 1;
        c.w = static_cast<OPJ_UINT32>(w);
        c.h = static_cast<OPJ_UINT32>(h);
        c.prec = 8;
        c.sgnd = 0;
    }
    opj_image_t* image =
        opj_image_create(static_cast<OPJ_UINT32>(comps), cp.data(), comps >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
    image->x1 = static_cast<OPJ_UINT32>(w);
    image->y1 = static_cast<OPJ_UINT32>(h);
    for (int c = 0; c < comps; ++c) {
        for (int i = 0; i < w * h; ++i) image->comps[c].data[i] = px[static_cast<std::size_t>(i) * comps + c];
    }
    if (comps == 4) image->comps[3].alpha = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &p, image);
    Bytes out;
    out.reserve(static_cast<std::size_t>(w * h * comps));
    MemoryStream m{&out};
    opj_stream_t* s = OpenStream(m, false);
    const bool ok = opj_start_compress(codec, image, s) && opj_encode(codec, s) && opj_end_compress(codec, s);
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) out.clear();
    return out;
}

void JpegDecode(Bytes& in, int comps, std::vector<std::uint8_t>& px) {
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_setup_decoder(codec, &p);
    MemoryStream m{&in};
    opj_stream_t* s = OpenStream(m, true);
    opj_image_t* image = nullptr;
    if (opj_read_header(s, codec, &image) && opj_decode(codec, s, image) && opj_end_decompress(codec, s)) {
        const std::size_t n = std::size_t{image->comps[0].w} * image->comps[0].h;
        px.resize(n * static_cast<std::size_t>(comps));
        for (int c = 0; c < comps; ++c) {
            for (std::size_t i = 0; i < n; ++i)
                px[i * comps + c] = static_cast<std::uint8_t>(std::clamp(image->comps[c].data[i], 0, 255));
        }
    }
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    if (image) opj_image_destroy(image);
}

// --- measurement ---------------------------------------------------------------

struct Result {
    double error = 0, ratio = 0, codeSeconds = std::numeric_limits<double>::max(),
           decodeSeconds = std::numeric_limits<double>::max();
};

template <class T>
Result Measure(const Peer& peer, const std::vector<std::vector<T>>& tiles, float noValue, int repetitions) {
    Result r;
    std::vector<Bytes> records(tiles.size());
    std::vector<std::uint8_t> out;
    double raw = 0, packed = 0, error = 0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        records[t] = peer.code(t);
        peer.decode(t, records[t], out);
        std::vector<T> back(tiles[t].size());
        std::memcpy(back.data(), out.data(), std::min(out.size(), back.size() * sizeof(T)));
        error += MeanRelativeError(tiles[t], back, noValue);
        raw += static_cast<double>(tiles[t].size() * sizeof(T));
        packed += static_cast<double>(records[t].size());
    }
    r.error = error / static_cast<double>(tiles.size());
    r.ratio = raw / packed;
    for (int k = 0; k < repetitions; ++k) {
        auto t0 = Clock::now();
        for (std::size_t t = 0; t < tiles.size(); ++t) records[t] = peer.code(t);
        auto t1 = Clock::now();
        for (std::size_t t = 0; t < tiles.size(); ++t) peer.decode(t, records[t], out);
        auto t2 = Clock::now();
        r.codeSeconds = std::min(r.codeSeconds, std::chrono::duration<double>(t1 - t0).count());
        r.decodeSeconds = std::min(r.decodeSeconds, std::chrono::duration<double>(t2 - t1).count());
    }
    return r;
}

// The peer setting whose error matches `target`: bisection of log(setting)
// over [lo, hi], error rising with the setting. A peer whose error moves in
// steps (ZFP's tolerance acts by powers of two) may not reach 1 %: then the
// setting with the largest error not above the target is taken.
template <class T>
double MatchSetting(const std::function<Peer(double)>& make, const std::vector<std::vector<T>>& tiles, float noValue,
                    double target, double lo, double hi) {
    double a = std::log(lo), b = std::log(hi), best = lo, bestError = -1;
    for (int k = 0; k < 40; ++k) {
        const double mid = 0.5 * (a + b);
        const double e = Measure(make(std::exp(mid)), tiles, noValue, 0).error;
        if (std::fabs(e - target) <= 0.01 * target) return std::exp(mid);
        if (e < target && e > bestError) {
            best = std::exp(mid);
            bestError = e;
        }
        (e < target ? a : b) = mid;
    }
    return best;
}

void Print(const std::string& layer, const std::string& name, const Result& r, double rawBytes, const Result& ours) {
    const double codeMBs = rawBytes / r.codeSeconds / 1e6, decodeMBs = rawBytes / r.decodeSeconds / 1e6;
    std::printf("%-10s %-22s err %.5f ratio %7.2f  Code %7.1f MB/s  Decode %7.1f MB/s", layer.c_str(), name.c_str(),
                r.error, r.ratio, codeMBs, decodeMBs);
    if (&r != &ours) {
        std::printf("  ours/peer: Code %.2f  Decode %.2f", r.codeSeconds / ours.codeSeconds,
                    r.decodeSeconds / ours.decodeSeconds);
    }
    std::printf("\n");
}

Peer Ours(ObjectsEnum type, double relErr, float noValue, const std::vector<Bytes>& tiles) {
    auto codec = std::make_shared<Codec>(MakeCodec(MakeParams(type, 1, kSide, kSide, noValue, relErr)));
    return Peer{"wavetile",
                [codec, &tiles](std::size_t t) {
                    Bytes copy = tiles[t];
                    return Pack(*codec, copy.data(), copy.size(), kSide, kSide);
                },
                [codec, &tiles](std::size_t t, const Bytes& rec, std::vector<std::uint8_t>& out) {
                    out.resize(tiles[t].size());
                    codec->Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, out.data());
                }};
}

template <class F>
void Windows(int width, int height, F&& cut) {
    for (int y = 0; y + kSide <= height; y += kSide) {
        for (int x = 0; x + kSide <= width; x += kSide) cut(x, y);
    }
}

void Images(const char* file, bool rgba, int repetitions) {
    const auto raster =
        rgba ? data::ReadRGBA(data::SharedRaster(file)) : data::ReadByteRaster(data::SharedRaster(file));
    if (!raster) return std::printf("%s: not available\n", file), void();
    const int comps = rgba ? 4 : 1;
    std::vector<Bytes> tiles;
    Windows(raster->width, raster->height, [&](int x, int y) {
        auto px = data::CutTile(*raster, x, y, kSide, kSide);
        if (!rgba && raster->bands > 1) {
            for (std::size_t i = 0; i < px.size() / raster->bands; ++i) px[i] = px[i * raster->bands];
            px.resize(px.size() / raster->bands);
        }
        tiles.push_back(std::move(px));
    });
    const double raw = static_cast<double>(tiles.size() * tiles[0].size());
    for (double relErr : {0.01, 0.03}) {
        const Result ours = Measure(Ours(rgba ? ObjectsEnum::ImageRGBA : ObjectsEnum::GrayScale, relErr, 0, tiles),
                                    tiles, 0, repetitions);
        const auto jpeg = [&](double ratio) {
            return Peer{"OpenJPEG",
                        [&, ratio](std::size_t t) {
                            return JpegEncode(tiles[t].data(), kSide, kSide, comps, static_cast<float>(ratio));
                        },
                        [&](std::size_t, const Bytes& rec, std::vector<std::uint8_t>& out) {
                            Bytes copy = rec;
                            JpegDecode(copy, comps, out);
                        }};
        };
        const double ratio = MatchSetting<std::uint8_t>(jpeg, tiles, 0, ours.error, 1.5, 400);
        const std::string layer = std::string(rgba ? "RGBA " : "gray ") + std::to_string(relErr).substr(0, 4);
        std::printf("%s (%zu tiles)\n", file, tiles.size());
        Print(layer, "wavetile", ours, raw, ours);
        Print(layer, "OpenJPEG", Measure(jpeg(ratio), tiles, 0, repetitions), raw, ours);
    }
}

void Attributes(const char* file, int repetitions) {
    const auto raster = data::ReadFloatBand(data::SharedRaster(file));
    if (!raster) return std::printf("%s: not available\n", file), void();
    const float noValue = raster->hasNoData ? static_cast<float>(raster->noData) : -10000.0f;
    std::vector<std::vector<float>> tiles;
    std::vector<Bytes> tileBytes;
    Windows(raster->width, raster->height, [&](int x, int y) {
        auto v = data::CutTile(*raster, x, y, kSide, kSide);
        if (std::count(v.begin(), v.end(), noValue) != 0) return;
        Bytes b(v.size() * 4);
        std::memcpy(b.data(), v.data(), b.size());
        tiles.push_back(std::move(v));
        tileBytes.push_back(std::move(b));
    });
    if (tiles.empty()) return std::printf("%s: no window without no-value nodes\n", file), void();
    const double raw = static_cast<double>(tileBytes.size() * tileBytes[0].size());
    const int n = kSide * kSide;
    for (double relErr : {3e-3, 1e-2}) {
        const Result ours =
            Measure(Ours(ObjectsEnum::Attribute, relErr, noValue, tileBytes), tiles, noValue, repetitions);
        const auto lerc = [&](double maxErr) {
            return Peer{"LERC",
                        [&, maxErr](std::size_t t) {
                            Bytes out(static_cast<std::size_t>(n) * 4 + 4096);
                            unsigned written = 0;
                            lerc_encode(tiles[t].data(), 6, 1, kSide, kSide, 1, 0, nullptr, maxErr, out.data(),
                                        static_cast<unsigned>(out.size()), &written);
                            out.resize(written);
                            return out;
                        },
                        [&](std::size_t, const Bytes& rec, std::vector<std::uint8_t>& out) {
                            out.resize(static_cast<std::size_t>(n) * 4);
                            lerc_decode(rec.data(), static_cast<unsigned>(rec.size()), 0, nullptr, 1, kSide, kSide, 1,
                                        6, out.data());
                        }};
        };
        const auto zfp = [&](double tolerance) {
            return Peer{"ZFP",
                        [&, tolerance](std::size_t t) {
                            zfp_field* field = zfp_field_2d(tiles[t].data(), zfp_type_float, kSide, kSide);
                            zfp_stream* z = zfp_stream_open(nullptr);
                            zfp_stream_set_accuracy(z, tolerance);
                            Bytes out(zfp_stream_maximum_size(z, field));
                            bitstream* bs = stream_open(out.data(), out.size());
                            zfp_stream_set_bit_stream(z, bs);
                            zfp_stream_rewind(z);
                            out.resize(zfp_compress(z, field));
                            stream_close(bs);
                            zfp_stream_close(z);
                            zfp_field_free(field);
                            return out;
                        },
                        [&, tolerance](std::size_t, const Bytes& rec, std::vector<std::uint8_t>& out) {
                            out.resize(static_cast<std::size_t>(n) * 4);
                            zfp_field* field = zfp_field_2d(out.data(), zfp_type_float, kSide, kSide);
                            zfp_stream* z = zfp_stream_open(nullptr);
                            zfp_stream_set_accuracy(z, tolerance);
                            bitstream* bs = stream_open(const_cast<std::uint8_t*>(rec.data()), rec.size());
                            zfp_stream_set_bit_stream(z, bs);
                            zfp_stream_rewind(z);
                            zfp_decompress(z, field);
                            stream_close(bs);
                            zfp_stream_close(z);
                            zfp_field_free(field);
                        }};
        };
        const double lercErr = MatchSetting<float>(lerc, tiles, noValue, ours.error, 1e-5, 1e3);
        const double zfpTol = MatchSetting<float>(zfp, tiles, noValue, ours.error, 1e-5, 1e3);
        const std::string layer = "attr " + std::to_string(relErr).substr(0, 6);
        std::printf("%s (%zu tiles)\n", file, tiles.size());
        Print(layer, "wavetile", ours, raw, ours);
        Print(layer, "LERC", Measure(lerc(lercErr), tiles, noValue, repetitions), raw, ours);
        Print(layer, "ZFP", Measure(zfp(zfpTol), tiles, noValue, repetitions), raw, ours);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Attributes("dem_pysheds_bilinear_float32.tif", repetitions);
    Images("camera_gray.png", false, repetitions);
    Images("hillshade_gray_byte.tif", false, repetitions);
    Images("landsat_rgb_byte.tif", true, repetitions);
    return 0;
}
