// The quantized record against the wavelet and loss-less ones. Sizes: every
// tile of at most 256 x 256 of the float grids beside the project (elevation
// grids as floats, the first band of the precipitation series) at mean
// relative errors 1e-2 .. 1e-5 and absolute bounds, packed with and without
// quantized records; counters give bits per valid node before and after and
// the tiles that take a quantized record (lossy) or a quantized payload on a
// grid (exact). Speed: Code and Decode of a 2048 x 2048 DEM (the DEM
// mirrored to that size) in tiles of 256 at a 0.1 bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "lossless/FloatPlanes.hpp"
#include "lossless/LossLessCoding.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "store/RecordHeader.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
namespace record = Velmora::Pontix::WaveletCompressorCore::record;
namespace lossless = Velmora::Pontix::WaveletCompressorCore::lossless;
using Velmora::Pontix::WaveletCompressorCore::EncodeFloatPayload;

struct Tile {
    std::vector<float> values;
    int rows = 0, cols = 0;
};

struct Grid {
    std::vector<Tile> tiles;
    float noValue = -10000.0f;
    std::size_t validNodes = 0;
};

const Grid& GridOf(const std::string& name) {
    static std::map<std::string, Grid> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Grid g;
    if (const auto raster = data::ReadFloatBand(data::SharedRaster(name))) {
        if (raster->hasNoData && !std::isnan(raster->noData)) g.noValue = static_cast<float>(raster->noData);
        for (int y = 0; y < raster->height; y += 256) {
            for (int x = 0; x < raster->width; x += 256) {
                Tile t;
                t.cols = std::min(256, raster->width - x);
                t.rows = std::min(256, raster->height - y);
                t.values = data::CutTile(*raster, x, y, t.cols, t.rows);
                for (float& v : t.values) {
                    if (std::isnan(v)) v = g.noValue;
                    if (v != g.noValue) ++g.validNodes;
                }
                g.tiles.push_back(std::move(t));
            }
        }
    }
    return cache.emplace(name, std::move(g)).first->second;
}

Codec CodecFor(const Grid& g, double relErr, double bound, bool quantized) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 256, 256, g.noValue, relErr));
    codec.SetMaxAbsError(bound);
    codec.Engine()->QuantizedRecords = quantized;
    return codec;
}

void Sizes(benchmark::State& state, const std::string& name, double relErr, double bound) {
    const Grid& g = GridOf(name);
    if (g.tiles.empty()) {
        state.SkipWithError("raster not available");
        return;
    }
    std::size_t before = 0, after = 0, lossy = 0, exact = 0, smaller = 0;
    for (auto _ : state) {
        before = after = lossy = exact = smaller = 0;
        Codec old = CodecFor(g, relErr, bound, false);
        Codec now = CodecFor(g, relErr, bound, true);
        for (const Tile& t : g.tiles) {
            const auto a = Pack(old, t.values.data(), t.values.size() * 4, t.rows, t.cols);
            const auto b = Pack(now, t.values.data(), t.values.size() * 4, t.rows, t.cols);
            before += a.size();
            after += b.size();
            smaller += b.size() < a.size();
            if (record::IsQuantizedRecord(b.data(), b.size())) {
                ++lossy;
            } else if (record::LossLessPayloadMethod(b.data(), b.size()) == record::kPayloadQuantized) {
                ++exact;
            }
        }
    }
    const double nodes = static_cast<double>(std::max<std::size_t>(1, g.validNodes));
    state.counters["bpn_before"] = 8.0 * static_cast<double>(before) / nodes;
    state.counters["bpn_after"] = 8.0 * static_cast<double>(after) / nodes;
    state.counters["ratio"] = static_cast<double>(before) / static_cast<double>(std::max<std::size_t>(1, after));
    state.counters["tiles"] = static_cast<double>(g.tiles.size());
    state.counters["smaller"] = static_cast<double>(smaller);
    state.counters["quantized"] = static_cast<double>(lossy);
    state.counters["on_grid"] = static_cast<double>(exact);
}

// Loss-less payloads: the float planes alone (the payload before values on a
// grid could take the quantized one) against the payload chosen now.
void LossLessPayloads(benchmark::State& state, const std::string& name) {
    const Grid& g = GridOf(name);
    if (g.tiles.empty()) {
        state.SkipWithError("raster not available");
        return;
    }
    std::size_t planes = 0, chosen = 0, onGrid = 0, nodeCount = 0;
    for (auto _ : state) {
        planes = chosen = onGrid = nodeCount = 0;
        for (const Tile& t : g.tiles) {
            const auto rows = static_cast<std::uint32_t>(t.rows), cols = static_cast<std::uint32_t>(t.cols);
            planes += lossless::EncodeFloatPlanes(t.values.data(), rows, cols).size();
            const auto payload = EncodeFloatPayload(t.values.data(), rows, cols);
            chosen += payload.size();
            onGrid += payload[0] == record::kPayloadQuantized;
            nodeCount += t.values.size();
        }
    }
    const double nodes = static_cast<double>(nodeCount);
    state.counters["bpn_float_planes"] = 8.0 * static_cast<double>(planes) / nodes;
    state.counters["bpn_now"] = 8.0 * static_cast<double>(chosen) / nodes;
    state.counters["on_grid"] = static_cast<double>(onGrid);
    state.counters["tiles"] = static_cast<double>(g.tiles.size());
}

// The DEM mirrored to 2048 x 2048, in tiles of 256.
const Grid& LargeDem() {
    static const Grid g = [] {
        Grid out;
        const auto raster = data::ReadFloatBand(data::SharedRaster("dem_pysheds_bilinear_float32.tif"));
        if (!raster) return out;
        if (raster->hasNoData) out.noValue = static_cast<float>(raster->noData);
        const auto at = [&](int x, int y) {
            const int period = 2 * raster->width, px = x % period, py = y % (2 * raster->height);
            const int sx = px < raster->width ? px : period - 1 - px;
            const int sy = py < raster->height ? py : 2 * raster->height - 1 - py;
            return raster->values[static_cast<std::size_t>(sy) * raster->width + sx];
        };
        for (int y = 0; y < 2048; y += 256) {
            for (int x = 0; x < 2048; x += 256) {
                Tile t;
                t.rows = t.cols = 256;
                t.values.resize(256 * 256);
                for (int r = 0; r < 256; ++r) {
                    for (int c = 0; c < 256; ++c) t.values[static_cast<std::size_t>(r) * 256 + c] = at(x + c, y + r);
                }
                out.tiles.push_back(std::move(t));
            }
        }
        out.validNodes = 2048 * 2048;
        return out;
    }();
    return g;
}

void LargeDemAtBound(benchmark::State& state, bool quantized, bool decode) {
    const Grid& g = LargeDem();
    if (g.tiles.empty()) {
        state.SkipWithError("raster not available");
        return;
    }
    Codec codec = CodecFor(g, 0.0, 0.1, quantized);
    std::vector<std::vector<std::uint8_t>> records;
    std::size_t bytes = 0;
    for (const Tile& t : g.tiles) {
        records.push_back(Pack(codec, t.values.data(), t.values.size() * 4, t.rows, t.cols));
        bytes += records.back().size();
    }
    std::vector<float> out(256 * 256);
    for (auto _ : state) {
        for (std::size_t i = 0; i < g.tiles.size(); ++i) {
            const Tile& t = g.tiles[i];
            if (decode) {
                benchmark::DoNotOptimize(
                    codec.Decode(records[i].data(), static_cast<std::int32_t>(records[i].size()), nullptr, out.data()));
            } else {
                benchmark::DoNotOptimize(Pack(codec, t.values.data(), t.values.size() * 4, t.rows, t.cols));
            }
        }
    }
    state.counters["bpn"] = 8.0 * static_cast<double>(bytes) / (2048.0 * 2048.0);
    state.counters["MB/s"] =
        benchmark::Counter(2048.0 * 2048.0 * 4.0 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

const char* const kGrids[] = {
    "dem_pysheds_bilinear_float32.tif", "wave_height_masked_float32.tif", "precip_hourly_23band_float32.tif",
    "dem_luxembourg_int16.tif",         "dem_pysheds_int16.tif",          "sst_masked_int16.tif"};

const int registered = [] {
    for (const char* grid : kGrids) {
        benchmark::RegisterBenchmark(("LossLess/" + std::string(grid)).c_str(),
                                     [grid](benchmark::State& s) { LossLessPayloads(s, grid); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        for (const double relErr : {1e-2, 1e-3, 1e-4, 1e-5}) {
            benchmark::RegisterBenchmark(("Sizes/" + std::string(grid) + "/rel_err:" + std::to_string(relErr)).c_str(),
                                         [grid, relErr](benchmark::State& s) { Sizes(s, grid, relErr, 0.0); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
        for (const double bound : {1.0, 0.1, 0.01}) {
            benchmark::RegisterBenchmark(("Sizes/" + std::string(grid) + "/bound:" + std::to_string(bound)).c_str(),
                                         [grid, bound](benchmark::State& s) { Sizes(s, grid, 0.0, bound); })
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const bool quantized : {false, true}) {
        for (const bool decode : {false, true}) {
            const std::string label = std::string("Dem2048/bound:0.1/") + (quantized ? "quantized" : "wavelet") +
                                      (decode ? "/decode" : "/encode");
            benchmark::RegisterBenchmark(label.c_str(), [quantized, decode](benchmark::State& s) {
                LargeDemAtBound(s, quantized, decode);
            })->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}();

}  // namespace
