// Encode and decode speed against the peer codecs at equal achieved error,
// one thread, as ratios measured in one run.
//
//   bench_tool_speed_vs_peers [REPETITIONS]
//
// Float grids (the bilinear DEM and the masked wave heights, all tiles, edge
// tiles included, no-data nodes as LERC's mask):
// - at equal maximum error: wavetile with the bound alone (max_abs_err at
//   1e-4, 1e-3 and 1e-2 times the grid's mean |value|, rel_err 0) against
//   LERC, whose maxZError is bisected until its achieved largest error over
//   the valid nodes matches wavetile's within 1 %;
// - at equal mean relative error: wavetile at rel_err 3e-3 and 1e-2 against
//   LERC (maxZError) and ZFP (fixed accuracy), each bisected to wavetile's
//   achieved mean relative error.
// Images (gray-scale and RGBA): wavetile at rel_err 1e-2 and 3e-2 against
// OpenJPEG (9/7, one quality layer) with its rate bisected likewise.
// Errors are the store library's measure of a tile (wts::MeasureTile).
//
// Each repetition codes every tile, then decodes every record, with each
// codec in turn; speeds are the medians over the repetitions in MB/s of raw
// tile bytes. A ratio is wavetile's speed over the peer's: above 1, wavetile
// is faster.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "peers/PeerCodecs.hpp"
#include "peers/Tiles.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"
#include "wts/ErrorMeasures.hpp"
#include "wts/LayerModel.hpp"

namespace {

namespace wb = wavetile::bench;
namespace wts = wavetile::wts;
namespace td = wavetile::testing;
using wb::Bytes;
using wb::Tile;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 256;

// A codec at one setting: codes one tile, decodes one record.
struct Coder {
    std::string name;
    std::function<Bytes(const Tile&)> encode;
    std::function<bool(const Bytes&, const Tile&, Bytes&)> decode;
};

struct Grid {
    std::string name;
    wts::LayerInfo info;  // what the tiles are measured by
    std::vector<Tile> tiles;
    double meanAbs = 1.0;  // mean |value| of the valid nodes (byte layers: 1)
    double RawBytes() const {
        double n = 0;
        for (const Tile& t : tiles) n += static_cast<double>(t.raw.size());
        return n;
    }
};

// The error and size of a coder on all tiles of a grid.
struct Quality {
    wts::ErrorStats error;
    double bitsPerNode = 0;
    bool failed = false;
};

Quality Judge(const Coder& c, const Grid& g) {
    Quality q;
    double bytes = 0, nodes = 0;
    for (const Tile& t : g.tiles) {
        const Bytes rec = c.encode(t);
        Bytes out(t.raw.size(), 0);
        q.failed = q.failed || rec.empty() || !c.decode(rec, t, out);
        q.error.Merge(wts::MeasureTile(g.info, t.raw.data(), out.data(), t.nodes()).judged);
        bytes += static_cast<double>(rec.size());
        nodes += static_cast<double>(t.nodes());
    }
    q.bitsPerNode = 8.0 * bytes / nodes;
    return q;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

struct Speed {
    double encodeMBs = 0, decodeMBs = 0;
};

// Median speeds of the coders, all taking turns in every repetition.
std::vector<Speed> Time(const std::vector<Coder>& coders, const Grid& g, int repetitions) {
    std::vector<std::vector<double>> enc(coders.size()), dec(coders.size());
    std::vector<Bytes> recs(g.tiles.size());
    std::vector<Bytes> outs;
    for (const Tile& t : g.tiles) outs.emplace_back(t.raw.size(), 0);
    for (int k = 0; k < repetitions; ++k) {
        for (std::size_t c = 0; c < coders.size(); ++c) {
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < g.tiles.size(); ++i) recs[i] = coders[c].encode(g.tiles[i]);
            const auto t1 = Clock::now();
            for (std::size_t i = 0; i < g.tiles.size(); ++i) coders[c].decode(recs[i], g.tiles[i], outs[i]);
            const auto t2 = Clock::now();
            enc[c].push_back(std::chrono::duration<double>(t1 - t0).count());
            dec[c].push_back(std::chrono::duration<double>(t2 - t1).count());
        }
    }
    std::vector<Speed> speeds;
    const double mb = g.RawBytes() / 1e6;
    for (std::size_t c = 0; c < coders.size(); ++c) speeds.push_back({mb / Median(enc[c]), mb / Median(dec[c])});
    return speeds;
}

// The setting of a peer whose error (`measure`, rising with the setting)
// matches `target` within 1 %: bisection of log(setting) over [lo, hi]. A
// peer whose error moves in steps (ZFP's tolerance acts by powers of two) may
// not get there: then the setting with the largest error not above the
// target.
double Match(const std::function<Coder(double)>& make, const std::function<double(const Quality&)>& measure,
             const Grid& g, double target, double lo, double hi) {
    double a = std::log(lo), b = std::log(hi), best = lo, bestError = -1;
    for (int k = 0; k < 40; ++k) {
        const double mid = 0.5 * (a + b);
        const double e = measure(Judge(make(std::exp(mid)), g));
        if (std::fabs(e - target) <= 0.01 * target) return std::exp(mid);
        if (e < target && e > bestError) {
            best = std::exp(mid);
            bestError = e;
        }
        (e < target ? a : b) = mid;
    }
    return best;
}

Coder Wavetile(const Grid& g, double relErr, double maxAbsErr) {
    using namespace wavetile::testing;
    auto codec = std::make_shared<Codec>(
        MakeCodec(MakeParams(wts::CodecLayerType(g.info.kind), 1, kSide, kSide, g.info.noValue, relErr)));
    if (maxAbsErr > 0) codec->SetMaxAbsError(maxAbsErr);
    return {"wavetile",
            [codec](const Tile& t) {
                return Pack(*codec, t.raw.data(), t.raw.size(), static_cast<int>(t.rows), static_cast<int>(t.cols));
            },
            [codec](const Bytes& in, const Tile&, Bytes& out) {
                return codec->Decode(in.data(), static_cast<std::int32_t>(in.size()), nullptr, out.data()) == 0;
            }};
}

Coder Lerc(double maxZError) {
    return {"LERC", [maxZError](const Tile& t) { return wb::LercEncode(t, maxZError); }, wb::LercDecode};
}
Coder Zfp(double tolerance) {
    return {"ZFP", [tolerance](const Tile& t) { return wb::ZfpEncode(t, tolerance); }, wb::ZfpDecode};
}
Coder OpenJpeg(double ratio) {
    return {"OpenJPEG", [ratio](const Tile& t) { return wb::Jpeg2000Encode(t, ratio); }, wb::Jpeg2000Decode};
}

double MaxError(const Quality& q) { return q.error.maxAbsolute; }
double MeanRelError(const Quality& q) { return q.error.MeanRelative(); }

// One comparison: wavetile first, then the peers, at the error `what` names.
void Compare(const Grid& g, const std::string& what, const std::vector<Coder>& coders, int repetitions) {
    std::vector<Quality> quality;
    for (const Coder& c : coders) quality.push_back(Judge(c, g));
    const std::vector<Speed> speed = Time(coders, g, repetitions);
    for (std::size_t c = 0; c < coders.size(); ++c) {
        std::printf("| %s | %s | %s | %.4g | %.4g | %.4g | %.1f | %.1f |", g.name.c_str(), what.c_str(),
                    coders[c].name.c_str(), quality[c].error.maxAbsolute, quality[c].error.MeanRelative(),
                    quality[c].bitsPerNode, speed[c].encodeMBs, speed[c].decodeMBs);
        if (c == 0) {
            std::printf(" | |\n");
        } else {
            std::printf(" %.2f | %.2f |%s\n", speed[0].encodeMBs / speed[c].encodeMBs,
                        speed[0].decodeMBs / speed[c].decodeMBs, quality[c].failed ? " (failed)" : "");
        }
    }
}

void FloatGrid(const char* file, int repetitions) {
    const auto r = td::ReadFloatBand(td::SharedRaster(file));
    if (!r) return std::printf("%s: not available\n", file), void();
    Grid g;
    g.name = file;
    g.info.kind = wts::LayerKind::Attribute;
    g.info.noValue = r->hasNoData ? static_cast<float>(r->noData) : -10000.0f;
    g.tiles = wb::FloatTiles(*r, kSide);
    double sum = 0, n = 0;
    for (float v : r->values) {
        if (r->hasNoData && v == g.info.noValue) continue;
        sum += std::fabs(v);
        ++n;
    }
    if (sum > 0) g.meanAbs = sum / n;
    for (double factor : {1e-4, 1e-3, 1e-2}) {
        const Coder ours = Wavetile(g, 0.0, factor * g.meanAbs);
        const double err = MaxError(Judge(ours, g));
        // wavetile exact (its loss-less fallback): LERC's loss-less mode is as exact.
        const double z = err > 0 ? Match(Lerc, MaxError, g, err, err / 4, err * 4) : 0.0;
        char what[64];
        std::snprintf(what, sizeof what, "max error %g x mean", factor);
        Compare(g, what, {ours, Lerc(z)}, repetitions);
    }
    for (double relErr : {3e-3, 1e-2}) {
        const Coder ours = Wavetile(g, relErr, 0.0);
        const double err = MeanRelError(Judge(ours, g));
        const double hi = 1e3 * g.meanAbs, lo = 1e-7 * g.meanAbs;
        char what[64];
        std::snprintf(what, sizeof what, "rel_err %g", relErr);
        Compare(g, what,
                {ours, Lerc(Match(Lerc, MeanRelError, g, err, lo, hi)), Zfp(Match(Zfp, MeanRelError, g, err, lo, hi))},
                repetitions);
    }
}

void Image(const char* file, bool rgba, int repetitions) {
    const auto r = rgba ? td::ReadRGBA(td::SharedRaster(file)) : td::ReadByteRaster(td::SharedRaster(file));
    if (!r) return std::printf("%s: not available\n", file), void();
    Grid g;
    g.name = file;
    g.info.kind = rgba ? wts::LayerKind::Rgba : wts::LayerKind::Gray;
    g.tiles = wb::ByteTiles(rgba ? *r : wb::Band(*r, 0), kSide);
    for (double relErr : {1e-2, 3e-2}) {
        const Coder ours = Wavetile(g, relErr, 0.0);
        const double err = MeanRelError(Judge(ours, g));
        char what[64];
        std::snprintf(what, sizeof what, "rel_err %g", relErr);
        Compare(g, what, {ours, OpenJpeg(Match(OpenJpeg, MeanRelError, g, err, 1.2, 400))}, repetitions);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::printf(
        "| raster | at | codec | max abs error | mean rel error | bits per node | encode MB/s | decode MB/s "
        "| encode ratio | decode ratio |\n|---|---|---|---|---|---|---|---|---|---|\n");
    FloatGrid("dem_pysheds_bilinear_float32.tif", repetitions);
    FloatGrid("wave_height_masked_float32.tif", repetitions);
    Image("camera_gray.png", false, repetitions);
    Image("hillshade_gray_byte.tif", false, repetitions);
    Image("landsat_rgb_byte.tif", true, repetitions);
    return 0;
}
