// Side-by-side comparison of wavetile with the codecs users would pick
// instead, on the same tiles in the same run.
//
//   bench_peers [--out DIR] [--repeat R] [--tile N] [RASTER ...]
//
// Cuts N x N tiles (and edge tiles) from the rasters (default: the
// elevation grids, the masked grids and the images of the shared data
// folder), sorts each raster into layers as `wavetile encode --layer-type auto`
// does, reading float grids as the tool reads them (NaN becomes the marker),
// and codes and decodes every tile with every codec and setting: wavetile
// over a sweep of rel_err and loss-less; for float grids LERC over
// maxZError, ZFP over its tolerance, wavetile over a sweep of its
// maximum-error bound (rel_err 0) and, on integer grids, JPEG-LS over NEAR;
// for images JPEG 2000 (OpenJPEG) over the rate, WebP and JPEG over their
// quality; and the loss-less peers (zstd, deflate with GeoTIFF's predictor,
// LERC 0, ZFP reversible, PNG, WebP loss-less, JPEG 2000 reversible,
// JPEG-LS).
//
// No-data nodes of float grids: LERC gets them as its mask of valid pixels;
// ZFP and JPEG-LS, which have none, code the grid with those nodes filled
// and pay for the mask beside it (deflated, one bit a node); the loss-less
// byte-stream peers (zstd, deflate) keep the marker as a value.
//
// Each repetition runs all settings of a raster in turn, encode then decode,
// so that load from other work falls on all alike; speeds are medians over
// the repetitions, in MB/s of raw tile bytes, one thread. Errors are the
// store library's measure of a tile (wts::MeasureTile, the codec's own):
// mean relative error over the nodes with a non-zero reference (RGBA: on the
// Y plane, computed from the decoded RGB as the codec computes the plane it
// searches on), max absolute error, PSNR for 8-bit data; no-data nodes of
// float grids are left out (a codec that moves one counts a mismatch). A
// raster of several bands is one entry: all its bands' tiles. Writes to DIR:
// peers_points.csv (every setting, per raster and pooled per layer type:
// "all", and for float grids "all integer grids"), peers_equal_error.csv
// (bits per node and speeds at mean relative errors 1e-5 .. 5e-2),
// peers_max_error.csv (float grids: the same at maximum absolute errors of
// 1e-4, 1e-3 and 1e-2 times the grid's mean |value|) and peers_run.csv
// (machine, repetitions, versions).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peers/PeerCodecs.hpp"
#include "peers/RateDistortion.hpp"
#include "peers/Tiles.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"
#include "wts/ErrorMeasures.hpp"
#include "wts/LayerModel.hpp"
#include "wts/RasterSource.hpp"

namespace {

namespace wb = wavetile::bench;
namespace wts = wavetile::wts;
namespace td = wavetile::testing;
using wb::Bytes;
using wb::Tile;
using Clock = std::chrono::steady_clock;

constexpr double kTargets[] = {1e-5, 1e-4, 1e-3, 1e-2, 5e-2};
// The small masked grids of climate and ocean data (odd sides, large masked
// areas, many zeros, time steps as bands), beside the elevation grids.
const std::vector<std::string> kMaskedGrids = {"sst_masked_int16.tif", "wave_height_masked_float32.tif",
                                               "precip_hourly_23band_float32.tif"};
// Maximum absolute errors of the float grids' comparison, as multiples of
// the grid's mean |value|.
constexpr double kMaxErrTargets[] = {1e-4, 1e-3, 1e-2};

// ------------------------------------------------------------------ settings

struct Setting {
    std::string codec;  // e.g. "wavetile", "WebP"
    std::string knob;   // e.g. "rel_err", "quality"
    double value = 0;
    bool lossless = false;
    std::function<Bytes(const Tile&)> encode;
    std::function<bool(const Bytes&, const Tile&, Bytes&)> decode;
    // The comparisons the setting takes part in: at equal mean relative
    // error, at equal maximum absolute error (float grids).
    bool atEqualRelErr = true;
    bool atEqualMaxErr = false;
};

struct Layer {
    std::string name;  // raster file name (and band)
    wts::LayerKind kind = wts::LayerKind::Gray;
    std::vector<Tile> tiles;
    float noValue = -10000.0f;  // wavetile's marker for attribute layers
    double meanAbs = 1.0;       // mean |value| of the valid nodes of all bands (float grids)
    bool wholeNumbers = false;  // float grids: every tile JPEG-LS takes (HoldsWholeNumbers16)
    wts::LayerInfo info;        // what the tiles are measured by
};

// Setting `s` run by a codec of its own (the settings take turns, each
// keeps its codec).
Setting CodedBy(std::shared_ptr<wavetile::testing::Codec> codec, Setting s) {
    using namespace wavetile::testing;
    s.encode = [codec](const Tile& t) {
        return Pack(*codec, t.raw.data(), t.raw.size(), static_cast<int>(t.rows), static_cast<int>(t.cols));
    };
    s.decode = [codec](const Bytes& in, const Tile&, Bytes& out) {
        return codec->Decode(in.data(), static_cast<std::int32_t>(in.size()), nullptr, out.data()) == 0;
    };
    return s;
}

Setting Wavetile(const Layer& layer, int side, bool lossless, double relErr) {
    using namespace wavetile::testing;
    const Params p = MakeParams(wts::CodecLayerType(layer.kind), lossless ? 0 : 1, static_cast<std::uint32_t>(side),
                                static_cast<std::uint32_t>(side), layer.noValue, relErr);
    return CodedBy(std::make_shared<Codec>(MakeCodec(p)),
                   {"wavetile", lossless ? "loss-less" : "rel_err", lossless ? 0.0 : relErr, lossless, {}, {}});
}

// wavetile with the bound alone (rel_err 0): every valid node within
// `factor` times the grid's mean |value|.
Setting WavetileBound(const Layer& layer, int side, double factor) {
    using namespace wavetile::testing;
    const Params p = MakeParams(wts::CodecLayerType(layer.kind), 1, static_cast<std::uint32_t>(side),
                                static_cast<std::uint32_t>(side), layer.noValue, 0.0);
    auto codec = std::make_shared<Codec>(MakeCodec(p));
    codec->SetMaxAbsError(factor * layer.meanAbs);
    return CodedBy(codec, {"wavetile max_abs_err", "max_abs_err / mean|z|", factor, false, {}, {}, false, true});
}

std::vector<Setting> SettingsFor(const Layer& layer, int side) {
    std::vector<Setting> all;
    const bool floats = layer.kind == wts::LayerKind::Attribute;
    if (layer.kind != wts::LayerKind::Semantic) {
        // Float grids reach any tolerance: their sweep goes down to 5e-5.
        if (floats) {
            for (double e : {1e-5, 2e-5, 5e-5, 1e-4}) all.push_back(Wavetile(layer, side, false, e));
        }
        for (double e : {2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 1e-1, 2e-1})
            all.push_back(Wavetile(layer, side, false, e));
    }
    if (floats) {
        // Absolute knobs scaled by the grid's mean |value|, so that every
        // grid gets points around the same relative errors. LERC's maxZError
        // and ZFP's fixed-accuracy tolerance bound the absolute error, as
        // wavetile's max_abs_err does: they take part in that comparison too.
        const double scale = layer.meanAbs;
        for (double f :
             {1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 1e-1, 2e-1, 5e-1, 1.0}) {
            all.push_back({"LERC", "maxZError / mean|z|", f, false,
                           [=](const Tile& t) { return wb::LercEncode(t, f * scale); }, wb::LercDecode, true, true});
        }
        for (double f : {1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2, 1e-1, 2e-1, 5e-1, 1.0,
                         2.0, 5.0, 10.0}) {
            all.push_back({"ZFP", "tolerance / mean|z|", f, false,
                           [=](const Tile& t) { return wb::ZfpEncode(t, f * scale); }, wb::ZfpDecode, true, true});
        }
        for (double f : {1e-5, 2e-5, 5e-5, 1e-4, 2e-4, 5e-4, 1e-3, 2e-3, 5e-3, 1e-2, 2e-2, 5e-2}) {
            all.push_back(WavetileBound(layer, side, f));
        }
        // Integer grids: JPEG-LS over NEAR, its bound on every node's error in
        // units of the values (NEAR 0 is loss-less, the cheapest point at
        // bounds below one unit).
        if (layer.wholeNumbers) {
            for (int n : {0, 1, 2, 3, 5, 8, 12, 20, 30, 50, 80, 130, 200}) {
                all.push_back({"JPEG-LS", "NEAR", static_cast<double>(n), false,
                               [=](const Tile& t) { return wb::JpegLsGridEncode(t, n); }, wb::JpegLsGridDecode, true,
                               true});
            }
        }
    } else if (layer.kind != wts::LayerKind::Semantic) {
        for (double r : {1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0, 24.0, 32.0, 48.0, 64.0, 100.0, 150.0}) {
            all.push_back({"JPEG 2000", "rate", r, false, [=](const Tile& t) { return wb::Jpeg2000Encode(t, r); },
                           wb::Jpeg2000Decode});
        }
        for (double q : {0.0, 5.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0, 85.0, 90.0, 95.0, 100.0}) {
            all.push_back({"WebP", "quality", q, false,
                           [=](const Tile& t) { return wb::WebpLossyEncode(t, static_cast<float>(q)); },
                           wb::WebpDecode});
        }
        for (double q : {5.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0, 85.0, 90.0, 95.0, 98.0, 100.0}) {
            all.push_back({"JPEG", "quality", q, false,
                           [=](const Tile& t) { return wb::JpegEncode(t, static_cast<int>(q)); }, wb::JpegDecode});
        }
    }
    // Loss-less.
    all.push_back(Wavetile(layer, side, true, 0.0));
    all.push_back(
        {"zstd -3", "loss-less", 0, true, [](const Tile& t) { return wb::ZstdEncode(t, 3); }, wb::ZstdDecode});
    all.push_back({floats ? "deflate + float predictor" : "deflate + horizontal predictor", "loss-less", 0, true,
                   wb::DeflateEncode, wb::DeflateDecode});
    all.push_back(
        {"LERC 0", "loss-less", 0, true, [](const Tile& t) { return wb::LercEncode(t, 0.0); }, wb::LercDecode});
    if (floats) {
        all.push_back({"ZFP reversible", "loss-less", 0, true, [](const Tile& t) { return wb::ZfpEncode(t, 0.0); },
                       wb::ZfpDecode});
        if (layer.wholeNumbers) {
            all.push_back({"JPEG-LS", "loss-less", 0, true, [](const Tile& t) { return wb::JpegLsGridEncode(t, 0); },
                           wb::JpegLsGridDecode});
        }
    } else {
        all.push_back({"PNG", "loss-less", 0, true, wb::PngEncode, wb::PngDecode});
        all.push_back({"WebP loss-less", "loss-less", 0, true, [](const Tile& t) { return wb::WebpLosslessEncode(t); },
                       wb::WebpDecode});
        all.push_back({"JPEG 2000 reversible", "loss-less", 0, true,
                       [](const Tile& t) { return wb::Jpeg2000Encode(t, 0.0); }, wb::Jpeg2000Decode});
        all.push_back({"JPEG-LS", "loss-less", 0, true, wb::JpegLsEncode, wb::JpegLsDecode});
    }
    return all;
}

// ------------------------------------------------------------------ layers

// The float tiles of stored band `band` of an attribute plan, read as the
// tool reads them (NaN becomes the layer's marker).
std::vector<Tile> AttributeTiles(const wts::RasterSource& source, const wts::LayerPlan& plane, int side) {
    std::vector<Tile> tiles;
    bool sawNaN = false;
    for (int y = 0; y < source.height(); y += side) {
        for (int x = 0; x < source.width(); x += side) {
            Tile t;
            t.cols = static_cast<std::uint32_t>(std::min(side, source.width() - x));
            t.rows = static_cast<std::uint32_t>(std::min(side, source.height() - y));
            t.isFloat = true;
            t.noValue = plane.info.noValue;
            source.ReadWindow(plane, x, y, static_cast<int>(t.cols), static_cast<int>(t.rows), t.raw, sawNaN);
            tiles.push_back(std::move(t));
        }
    }
    for (Tile& t : tiles) t.hasNoValue = plane.info.nodata.has_value() || sawNaN;
    return tiles;
}

// The layers of one raster, as `wavetile encode --layer-type auto` makes them. A
// layer of several bands is measured band by band, as it is stored, and its
// bands are pooled into one entry: the tiles of every band, the knobs of the
// float grids scaled by the mean |value| over all of them.
std::vector<Layer> LayersOf(const std::string& path, int side) {
    std::vector<Layer> layers;
    const std::string file = std::filesystem::path(path).filename().string();
    try {
        wts::InitGdal();
        const wts::RasterSource source(path);
        for (const wts::LayerPlan& whole : source.Plan(wts::LayerChoice{})) {
            Layer layer;
            layer.kind = whole.info.kind;
            layer.info = whole.info;
            layer.noValue = whole.info.noValue;
            const int bands = whole.info.StoredBands();
            layer.name = bands > 1 ? file + " (" + std::to_string(bands) + " bands)" : file;
            for (int b = 0; b < bands; ++b) {
                const wts::LayerPlan plan = whole.Plane(b);
                std::vector<Tile> tiles;
                if (layer.kind == wts::LayerKind::Attribute) {
                    tiles = AttributeTiles(source, plan, side);
                } else if (layer.kind == wts::LayerKind::Rgba) {
                    const auto r = td::ReadRGBA(path);
                    if (r) tiles = wb::ByteTiles(*r, side);
                } else {
                    const auto r = td::ReadByteRaster(path);
                    if (r) tiles = wb::ByteTiles(wb::Band(*r, plan.bands.front() - 1), side);
                }
                for (Tile& t : tiles) layer.tiles.push_back(std::move(t));
            }
            if (layer.kind == wts::LayerKind::Attribute) {
                double sum = 0;
                std::size_t n = 0;
                layer.wholeNumbers = true;
                for (const Tile& t : layer.tiles) {
                    layer.wholeNumbers = layer.wholeNumbers && wb::HoldsWholeNumbers16(t);
                    for (std::size_t i = 0; i < t.nodes(); ++i) {
                        if (t.floats()[i] == t.noValue) continue;
                        sum += std::fabs(t.floats()[i]);
                        ++n;
                    }
                }
                if (n > 0 && sum > 0) layer.meanAbs = sum / static_cast<double>(n);
            }
            layers.push_back(std::move(layer));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_peers: %s: %s\n", path.c_str(), e.what());
    }
    return layers;
}

// ------------------------------------------------------------------ measuring

struct Outcome {
    std::size_t tiles = 0, nodes = 0, rawBytes = 0, codedBytes = 0;
    wts::TileErrors error;  // judged: attribute and gray the layer's values, RGBA the Y plane
    bool failed = false;    // an encode or decode failed
    bool exact = true;      // every tile came back bit for bit
    std::vector<double> encodeSeconds, decodeSeconds;  // per repetition

    void Merge(const Outcome& o) {
        tiles += o.tiles;
        nodes += o.nodes;
        rawBytes += o.rawBytes;
        codedBytes += o.codedBytes;
        error.Merge(o.error);
        failed = failed || o.failed;
        exact = exact && o.exact;
        if (encodeSeconds.empty()) {
            encodeSeconds = o.encodeSeconds;
            decodeSeconds = o.decodeSeconds;
        } else {
            for (std::size_t k = 0; k < encodeSeconds.size() && k < o.encodeSeconds.size(); ++k) {
                encodeSeconds[k] += o.encodeSeconds[k];
                decodeSeconds[k] += o.decodeSeconds[k];
            }
        }
    }
    double BitsPerNode() const {
        return nodes ? 8.0 * static_cast<double>(codedBytes) / static_cast<double>(nodes) : 0;
    }
    static double Median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        const std::size_t m = v.size() / 2;
        return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
    }
    double EncodeMBs() const { return static_cast<double>(rawBytes) / 1e6 / Median(encodeSeconds); }
    double DecodeMBs() const { return static_cast<double>(rawBytes) / 1e6 / Median(decodeSeconds); }
};

void MeasureTile(const Layer& layer, const Tile& t, const Bytes& out, Outcome& o) {
    if (out != t.raw) o.exact = false;
    o.error.Merge(wts::MeasureTile(layer.info, t.raw.data(), out.data(), t.nodes()));
}

// Runs every setting on the layer's tiles, `repeat` times in turn.
std::vector<Outcome> MeasureLayer(const Layer& layer, const std::vector<Setting>& settings, int repeat) {
    std::vector<Outcome> res(settings.size());
    std::vector<Bytes> coded(layer.tiles.size());
    std::vector<Bytes> outs;
    for (const Tile& t : layer.tiles) outs.emplace_back(t.raw.size(), 0);
    for (int k = 0; k < repeat; ++k) {
        for (std::size_t s = 0; s < settings.size(); ++s) {
            Outcome& o = res[s];
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < layer.tiles.size(); ++i) coded[i] = settings[s].encode(layer.tiles[i]);
            const auto t1 = Clock::now();
            bool ok = true;
            for (std::size_t i = 0; i < layer.tiles.size(); ++i) {
                ok = !coded[i].empty() && settings[s].decode(coded[i], layer.tiles[i], outs[i]) && ok;
            }
            const auto t2 = Clock::now();
            o.encodeSeconds.push_back(std::chrono::duration<double>(t1 - t0).count());
            o.decodeSeconds.push_back(std::chrono::duration<double>(t2 - t1).count());
            if (k > 0) continue;
            o.failed = !ok;
            for (std::size_t i = 0; i < layer.tiles.size(); ++i) {
                const Tile& t = layer.tiles[i];
                ++o.tiles;
                o.nodes += t.nodes();
                o.rawBytes += t.raw.size();
                o.codedBytes += coded[i].size();
                MeasureTile(layer, t, outs[i], o);
            }
        }
    }
    return res;
}

// ------------------------------------------------------------------ output

std::string Num(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (std::isnan(v)) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

void WritePoint(std::ofstream& csv, const std::string& kind, const std::string& raster, const Setting& s,
                const Outcome& o) {
    const bool bytes = kind != "attribute";
    csv << kind << ',' << Quoted(raster) << ',' << Quoted(s.codec) << ',' << Quoted(s.knob) << ',' << Num(s.value)
        << ',' << (s.lossless ? 1 : 0) << ',' << o.tiles << ',' << o.nodes << ',' << o.rawBytes << ',' << o.codedBytes
        << ',' << Num(o.BitsPerNode()) << ',' << Num(o.error.judged.MeanRelative()) << ','
        << Num(o.error.judged.maxAbsolute) << ',' << (bytes ? Num(o.error.judged.Psnr(255.0)) : "") << ','
        << (kind == "rgba" ? Num(o.error.colour.Psnr(255.0)) : "") << ','
        << (kind == "rgba" ? Num(o.error.alphaMaxAbsolute) : "") << ',' << o.error.judged.noDataMismatches << ','
        << Num(o.EncodeMBs()) << ',' << Num(o.DecodeMBs()) << ',' << (o.exact ? 1 : 0) << ',' << (o.failed ? 1 : 0)
        << '\n';
}

// Bits per node and speeds of every lossy codec at the target errors, from
// its sweep over the settings.
void WriteEqualError(std::ofstream& csv, const std::string& kind, const std::string& raster,
                     const std::vector<Setting>& settings, const std::vector<Outcome>& outcomes) {
    std::map<std::string, std::vector<wb::SweepPoint>> sweeps;
    std::vector<std::string> codecs;
    for (std::size_t s = 0; s < settings.size(); ++s) {
        if (settings[s].lossless || !settings[s].atEqualRelErr) continue;
        if (!sweeps.count(settings[s].codec)) codecs.push_back(settings[s].codec);
        const Outcome& o = outcomes[s];
        sweeps[settings[s].codec].push_back(
            {o.error.judged.MeanRelative(), o.BitsPerNode(), o.EncodeMBs(), o.DecodeMBs()});
    }
    for (const std::string& codec : codecs) {
        for (double target : kTargets) {
            const wb::AtError at = wb::InterpolateAtError(sweeps[codec], target);
            csv << kind << ',' << Quoted(raster) << ',' << Quoted(codec) << ',' << Num(target) << ',' << at.status
                << ',' << Num(at.lowestError) << ',' << (at.reached ? Num(at.bitsPerNode) : "") << ','
                << (at.reached ? Num(at.encodeMBs) : "") << ',' << (at.reached ? Num(at.decodeMBs) : "") << '\n';
        }
    }
}

// The comparison at equal maximum absolute error of one float grid: per
// codec and target, bits per node and speeds at the target interpolated
// from the codec's sweep of achieved max |error| / mean |value|, and the
// same pooled over the grids of each pool (bits weighted by nodes, speeds by
// time). A pool lists only the codecs that ran on every one of its grids.
struct MaxErrorTable {
    struct Pooled {
        double bits = 0, nodes = 0, rawMB = 0, encodeSeconds = 0, decodeSeconds = 0;
        bool reached = true;
    };
    std::map<std::tuple<std::string, std::string, double>, Pooled> pooled;  // pool, codec, target
    std::map<std::pair<std::string, std::string>, int> gridsOfCodec;        // pool, codec
    std::map<std::string, int> gridsOfPool;
    std::vector<std::string> pools, codecs;

    void Add(std::ofstream& csv, const std::string& raster, const Layer& layer, const std::vector<Setting>& settings,
             const std::vector<Outcome>& outcomes, const std::vector<std::string>& poolNames) {
        for (const std::string& pool : poolNames) {
            if (!gridsOfPool[pool]++) pools.push_back(pool);
        }
        std::map<std::string, std::vector<wb::SweepPoint>> sweeps;
        std::vector<std::string> order;
        std::size_t nodes = 0, rawBytes = 0;
        for (std::size_t s = 0; s < settings.size(); ++s) {
            if (settings[s].lossless || !settings[s].atEqualMaxErr) continue;
            if (!sweeps.count(settings[s].codec)) order.push_back(settings[s].codec);
            const Outcome& o = outcomes[s];
            nodes = o.nodes;
            rawBytes = o.rawBytes;
            sweeps[settings[s].codec].push_back(
                {o.error.judged.maxAbsolute / layer.meanAbs, o.BitsPerNode(), o.EncodeMBs(), o.DecodeMBs()});
        }
        for (const std::string& codec : order) {
            if (std::find(codecs.begin(), codecs.end(), codec) == codecs.end()) codecs.push_back(codec);
            for (const std::string& pool : poolNames) ++gridsOfCodec[{pool, codec}];
            for (double target : kMaxErrTargets) {
                const wb::AtError at = wb::InterpolateAtError(sweeps[codec], target);
                Write(csv, raster, codec, target, at);
                for (const std::string& pool : poolNames) {
                    Pooled& p = pooled[{pool, codec, target}];
                    p.reached = p.reached && at.reached;
                    if (!at.reached) continue;
                    const double mb = static_cast<double>(rawBytes) / 1e6;
                    p.bits += at.bitsPerNode * static_cast<double>(nodes);
                    p.nodes += static_cast<double>(nodes);
                    p.rawMB += mb;
                    p.encodeSeconds += mb / at.encodeMBs;
                    p.decodeSeconds += mb / at.decodeMBs;
                }
            }
        }
    }
    void WriteAll(std::ofstream& csv) const {
        for (const std::string& pool : pools) {
            for (const std::string& codec : codecs) {
                const auto grids = gridsOfCodec.find({pool, codec});
                if (grids == gridsOfCodec.end() || grids->second != gridsOfPool.at(pool)) continue;
                WritePool(csv, pool, codec);
            }
        }
    }
    void WritePool(std::ofstream& csv, const std::string& pool, const std::string& codec) const {
        for (double target : kMaxErrTargets) {
            const auto it = pooled.find({pool, codec, target});
            if (it == pooled.end()) continue;
            const Pooled& p = it->second;
            wb::AtError at;
            at.reached = p.reached && p.nodes > 0;
            at.status = at.reached ? "pooled" : "not reached";
            at.lowestError = std::nan("");
            if (at.reached) {
                at.bitsPerNode = p.bits / p.nodes;
                at.encodeMBs = p.rawMB / p.encodeSeconds;
                at.decodeMBs = p.rawMB / p.decodeSeconds;
            }
            Write(csv, pool, codec, target, at);
        }
    }
    static void Write(std::ofstream& csv, const std::string& raster, const std::string& codec, double target,
                      const wb::AtError& at) {
        csv << "attribute," << Quoted(raster) << ',' << Quoted(codec) << ',' << Num(target) << ',' << at.status << ','
            << Num(at.lowestError) << ',' << (at.reached ? Num(at.bitsPerNode) : "") << ','
            << (at.reached ? Num(at.encodeMBs) : "") << ',' << (at.reached ? Num(at.decodeMBs) : "") << '\n';
    }
};

// Outcomes pooled over several layers, setting by setting (a setting is its
// codec, knob and value); only the settings that ran on every layer of the
// pool are written.
struct Pool {
    std::string kind, name;
    int layers = 0;
    std::vector<Setting> settings;
    std::vector<Outcome> outcomes;
    std::vector<int> layersOf;  // layers each setting ran on

    void Add(const std::vector<Setting>& ss, const std::vector<Outcome>& os) {
        ++layers;
        for (std::size_t s = 0; s < ss.size(); ++s) {
            std::size_t k = 0;
            while (k < settings.size() &&
                   !(settings[k].codec == ss[s].codec && settings[k].knob == ss[s].knob &&
                     settings[k].value == ss[s].value && settings[k].lossless == ss[s].lossless)) {
                ++k;
            }
            if (k == settings.size()) {
                settings.push_back(ss[s]);
                outcomes.emplace_back();
                layersOf.push_back(0);
            }
            outcomes[k].Merge(os[s]);
            ++layersOf[k];
        }
    }
    void Write(std::ofstream& points, std::ofstream& equal) const {
        std::vector<Setting> common;
        std::vector<Outcome> pooled;
        for (std::size_t k = 0; k < settings.size(); ++k) {
            if (layersOf[k] != layers) continue;
            common.push_back(settings[k]);
            pooled.push_back(outcomes[k]);
        }
        for (std::size_t k = 0; k < common.size(); ++k) WritePoint(points, kind, name, common[k], pooled[k]);
        WriteEqualError(equal, kind, name, common, pooled);
    }
};

std::string Hostname() {
    std::ifstream f("/etc/hostname");
    std::string h;
    std::getline(f, h);
    return h;
}

std::string CpuModel() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

int Usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--out DIR] [--repeat R] [--tile N] [RASTER ...]\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string outDir = ".";
    int repeat = 5;
    int side = 256;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--out" || a == "--repeat" || a == "--tile") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--out") outDir = v;
            if (a == "--repeat") repeat = std::atoi(v.c_str());
            if (a == "--tile") side = std::atoi(v.c_str());
        } else if (a == "-h" || a == "--help" || a.rfind("--", 0) == 0) {
            return Usage(argv[0]);
        } else {
            inputs.push_back(a);
        }
    }
    if (repeat < 1 || side < 1 || side > 8192) return Usage(argv[0]);
    if (inputs.empty()) {
        if (td::SharedDataDir().empty()) {
            std::fprintf(stderr, "bench_peers: no rasters given and the shared data folder was not found\n");
            return 1;
        }
        for (const auto* list : {&td::ElevationRasters(), &kMaskedGrids, &td::ImageRasters()}) {
            for (const std::string& name : *list) {
                if (const std::string p = td::SharedRaster(name); !p.empty()) inputs.push_back(p);
            }
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    std::ofstream points(outDir + "/peers_points.csv");
    std::ofstream equal(outDir + "/peers_equal_error.csv");
    std::ofstream maxError(outDir + "/peers_max_error.csv");
    std::ofstream run(outDir + "/peers_run.csv");
    if (!points || !equal || !maxError || !run) {
        std::fprintf(stderr, "bench_peers: %s: cannot write the results\n", outDir.c_str());
        return 1;
    }
    points << "layer_type,raster,codec,knob,value,lossless,tiles,nodes,raw_bytes,coded_bytes,bits_per_node,"
              "mean_rel_err,max_abs_err,psnr_db,psnr_rgb_db,alpha_max_abs,nodata_mismatches,encode_mbs,decode_mbs,"
              "exact,failed\n";
    equal << "layer_type,raster,codec,target_rel_err,status,lowest_rel_err,bits_per_node,encode_mbs,decode_mbs\n";
    maxError << "layer_type,raster,codec,target_max_abs_err_over_mean,status,lowest_max_abs_err_over_mean,"
                "bits_per_node,encode_mbs,decode_mbs\n";
    MaxErrorTable maxErrorTable;

    // Per layer type, the outcome of every setting pooled over all layers
    // ("all"), and over the integer grids alone, where JPEG-LS runs too.
    std::vector<Pool> pools;
    const auto poolOf = [&pools](const std::string& kind, const std::string& name) -> Pool& {
        for (Pool& p : pools) {
            if (p.kind == kind && p.name == name) return p;
        }
        pools.push_back({kind, name, 0, {}, {}, {}});
        return pools.back();
    };
    std::vector<std::string> rasters;
    const auto start = Clock::now();
    bool anyFailed = false;
    for (const std::string& path : inputs) {
        for (const Layer& layer : LayersOf(path, side)) {
            if (layer.tiles.empty()) continue;
            const std::string kind = wts::KindName(layer.kind);
            const std::vector<Setting> settings = SettingsFor(layer, side);
            std::fprintf(stderr, "bench_peers: %s (%s): %zu tiles, %zu settings x %d\n", layer.name.c_str(),
                         kind.c_str(), layer.tiles.size(), settings.size(), repeat);
            const std::vector<Outcome> res = MeasureLayer(layer, settings, repeat);
            rasters.push_back(layer.name + " (" + kind + ", " + std::to_string(layer.tiles.size()) + " tiles)");
            std::vector<std::string> poolNames = {"all"};
            if (layer.wholeNumbers) poolNames.push_back("all integer grids");
            for (const std::string& name : poolNames) poolOf(kind, name).Add(settings, res);
            WriteEqualError(equal, kind, layer.name, settings, res);
            if (layer.kind == wts::LayerKind::Attribute) {
                maxErrorTable.Add(maxError, layer.name, layer, settings, res, poolNames);
            }
            for (std::size_t s = 0; s < settings.size(); ++s) {
                WritePoint(points, kind, layer.name, settings[s], res[s]);
                if (res[s].failed || (settings[s].lossless && !res[s].exact)) {
                    std::fprintf(stderr, "bench_peers: %s: %s %s %g %s\n", layer.name.c_str(),
                                 settings[s].codec.c_str(), settings[s].knob.c_str(), settings[s].value,
                                 res[s].failed ? "failed" : "is not loss-less");
                    anyFailed = true;
                }
            }
        }
    }
    for (const Pool& pool : pools) pool.Write(points, equal);
    maxErrorTable.WriteAll(maxError);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run << "key,value\n";
    run << "host," << Quoted(Hostname()) << '\n';
    run << "cpu," << Quoted(CpuModel()) << '\n';
    run << "hardware_threads," << std::thread::hardware_concurrency() << '\n';
    run << "threads_used,1\n";
    run << "repetitions," << repeat << '\n';
    run << "tile_side," << side << '\n';
    run << "seconds," << Num(seconds) << '\n';
#if defined(__clang__)
    run << "compiler," << Quoted(std::string("clang ") + __clang_version__) << '\n';
#elif defined(__GNUC__)
    run << "compiler," << Quoted(std::string("gcc ") + __VERSION__) << '\n';
#endif
    for (const auto& [name, version] : wb::PeerVersions()) run << "version " << name << ',' << Quoted(version) << '\n';
    for (const std::string& r : rasters) run << "raster," << Quoted(r) << '\n';
    std::fprintf(stderr, "bench_peers: %zu layers in %.0f s; results in %s\n", rasters.size(), seconds, outDir.c_str());
    return anyFailed ? 1 : 0;
}
