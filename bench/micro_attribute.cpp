// Code and Decode of 256 x 256 attribute tiles cut from the elevation grids,
// loss-less and at three error targets. Counters: raw bytes per second,
// compression ratio, and the mean relative error achieved over the tile's
// valid nodes (not the padded grid the search measures).
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;

// A raster that cannot be read leaves `tiles` empty, which Run takes as its cue to skip. `noValue`
// keeps -10000 unless the raster declares its own.
struct Tiles {
    std::vector<std::vector<float>> tiles;
    float noValue = -10000.0f;
};

const Tiles& TilesOf(const std::string& name) {
    static std::map<std::string, Tiles> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Tiles t;
    if (const auto raster = data::ReadFloatBand(data::SharedRaster(name))) {
        if (raster->hasNoData) t.noValue = static_cast<float>(raster->noData);
        for (int y = 0; y + 256 <= raster->height; y += 256) {
            for (int x = 0; x + 256 <= raster->width; x += 256)
                t.tiles.push_back(data::CutTile(*raster, x, y, 256, 256));
        }
    }
    return cache.emplace(name, std::move(t)).first->second;
}

double MeanRelativeError(const std::vector<float>& ref, const std::vector<float>& out, float noValue) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        // Nodes equal to zero are left out along with the no-data nodes, because the error is
        // divided by the reference value. With ref 200 and out 198 a node adds 0.01; a tile with
        // no counted node returns 0.
        if (ref[i] == noValue || ref[i] == 0.0f) continue;
        sum += std::fabs(static_cast<double>(out[i]) - ref[i]) / std::fabs(static_cast<double>(ref[i]));
        ++n;
    }
    return n ? sum / static_cast<double>(n) : 0.0;
}

void Run(benchmark::State& state, const std::string& name, std::uint8_t mode, double relErr, bool decode) {
    const Tiles& t = TilesOf(name);
    if (t.tiles.empty()) {
        state.SkipWithError("raster not available");
        return;
    }
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, mode, 256, 256, t.noValue, relErr));
    std::vector<std::vector<std::uint8_t>> records;
    std::size_t packedBytes = 0;
    double error = 0.0;
    for (const auto& tile : t.tiles) {
        records.push_back(Pack(codec, tile.data(), tile.size() * 4, 256, 256));
        packedBytes += records.back().size();
        std::vector<float> back(tile.size());
        codec.Decode(records.back().data(), static_cast<std::int32_t>(records.back().size()), nullptr, back.data());
        error += MeanRelativeError(tile, back, t.noValue);
    }
    std::vector<float> out(256 * 256);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& tile = t.tiles[i % t.tiles.size()];
        if (decode) {
            const auto& rec = records[i % records.size()];
            benchmark::DoNotOptimize(
                codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, out.data()));
        } else {
            benchmark::DoNotOptimize(Pack(codec, tile.data(), tile.size() * 4, 256, 256));
        }
        ++i;
    }
    const double raw = 256.0 * 256.0 * 4.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
    state.counters["ratio"] = raw * static_cast<double>(t.tiles.size()) / static_cast<double>(packedBytes);
    state.counters["mean_rel_err"] = error / static_cast<double>(t.tiles.size());
}

void Register() {
    for (const std::string name : {"dem_pysheds_bilinear_float32.tif", "dem_pysheds_int16.tif"}) {
        for (bool decode : {false, true}) {
            const std::string op = decode ? "Decode/" : "Code/";
            benchmark::RegisterBenchmark((op + name + "/lossless").c_str(), Run, name, 0, 0.0, decode)
                ->Unit(benchmark::kMillisecond);
            for (double relErr : {1e-2, 1e-3, 1e-4}) {
                char label[32];
                std::snprintf(label, sizeof label, "/rel_err_%g", relErr);
                benchmark::RegisterBenchmark((op + name + label).c_str(), Run, name, 1, relErr, decode)
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// The comma expression runs Register during static initialisation and stores 0, so the rows exist
// before main starts. No raster is read until a row runs.
const int kRegistered = (Register(), 0);

}  // namespace
