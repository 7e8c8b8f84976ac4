// Code of real tiles of every layer type with the searches that rebuild trial
// grids from recorded events (after) against the searches that decode every
// trial from scratch and, for attribute tiles, code the kept prefix again
// (before, the test probe's reference). Both run on the same tile in every
// iteration, so machine load falls on both alike. Counters: before_ms,
// after_ms, speedup (before / after), decode_ms (Decode of the record),
// whole_decode_ms (Decode of a record holding the whole stream, from
// rel_err 0) and code_per_whole_decode (after / whole_decode). The reported
// time is the new Code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "coding/SPIHTPrefixDecoder.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testdata;
namespace wc = Velmora::Pontix::WaveletCompressorCore;
using Clock = std::chrono::steady_clock;

struct Tile {
    int rows = 0, cols = 0;
    std::vector<std::uint8_t> bytes;
};

struct Layer {
    ObjectsEnum type;
    float noValue = -10000.0f;
    std::vector<Tile> tiles;
};

// Full 256 x 256 windows of the raster (the whole raster when it is smaller).
const Layer& LayerOf(const std::string& name, ObjectsEnum type) {
    static std::map<std::string, Layer> cache;
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    Layer layer;
    layer.type = type;
    const std::string path = data::SharedRaster(name);
    auto windows = [](int width, int height, auto&& cut) {
        const int w = std::min(256, width), h = std::min(256, height);
        for (int y = 0; y + h <= height; y += 256) {
            for (int x = 0; x + w <= width; x += 256) cut(x, y, w, h);
        }
    };
    if (type == ObjectsEnum::Attribute) {
        if (const auto r = data::ReadFloatBand(path)) {
            if (r->hasNoData) layer.noValue = static_cast<float>(r->noData);
            windows(r->width, r->height, [&](int x, int y, int w, int h) {
                const auto v = data::CutTile(*r, x, y, w, h);
                Tile t{h, w, std::vector<std::uint8_t>(v.size() * 4)};
                std::memcpy(t.bytes.data(), v.data(), t.bytes.size());
                layer.tiles.push_back(std::move(t));
            });
        }
    } else {
        const auto r = type == ObjectsEnum::ImageRGBA ? data::ReadRGBA(path) : data::ReadByteRaster(path);
        if (r) {
            windows(r->width, r->height, [&](int x, int y, int w, int h) {
                auto px = data::CutTile(*r, x, y, w, h);
                if (type != ObjectsEnum::ImageRGBA && r->bands > 1) {
                    for (std::size_t i = 0; i < px.size() / r->bands; ++i) px[i] = px[i * r->bands];
                    px.resize(px.size() / r->bands);
                }
                layer.tiles.push_back(Tile{h, w, std::move(px)});
            });
        }
    }
    return cache.emplace(name, std::move(layer)).first->second;
}

std::vector<std::uint8_t> PackTile(const Layer& layer, const Tile& t, double relErr, bool fromScratch) {
    Codec codec = MakeCodec(MakeParams(layer.type, 1, static_cast<std::uint32_t>(t.rows),
                                       static_cast<std::uint32_t>(t.cols), layer.noValue, relErr));
    wc::SearchProbe probe;
    probe.fromScratch = fromScratch;
    wc::SearchProbe* const before = fromScratch ? wc::InstallSearchProbe(&probe) : nullptr;
    std::vector<std::uint8_t> copy = t.bytes;
    auto record = Pack(codec, copy.data(), copy.size(), t.rows, t.cols);
    if (fromScratch) wc::InstallSearchProbe(before);
    return record;
}

// WAVETILE_BENCH_AFTER_ONLY=1 skips the reference coding, for profiling the new path alone.
const bool profileAfterOnly = std::getenv("WAVETILE_BENCH_AFTER_ONLY") != nullptr;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Run(benchmark::State& state, std::string name, ObjectsEnum type, double relErr) {
    const Layer& layer = LayerOf(name, type);
    if (layer.tiles.empty()) {
        state.SkipWithError("raster not available");
        return;
    }
    Codec codec = MakeCodec(MakeParams(type, 1, 256, 256, layer.noValue, relErr));
    std::vector<std::vector<std::uint8_t>> whole;
    for (const Tile& t : layer.tiles) whole.push_back(PackTile(layer, t, 0.0, false));
    std::vector<std::uint8_t> out(256 * 256 * 4);
    double before = 0, after = 0, decode = 0, wholeDecode = 0;
    std::size_t i = 0, rawBytes = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % layer.tiles.size();
        const Tile& t = layer.tiles[k];
        const auto t0 = Clock::now();
        const auto reference = profileAfterOnly ? std::vector<std::uint8_t>() : PackTile(layer, t, relErr, true);
        const auto t1 = Clock::now();
        const auto record = PackTile(layer, t, relErr, false);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, out.data()));
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(codec.Decode(whole[k].data(), static_cast<std::int32_t>(whole[k].size()), nullptr, out.data()));
        const auto t4 = Clock::now();
        if (!profileAfterOnly && record != reference) state.SkipWithError("records differ");
        before += Seconds(t0, t1);
        after += Seconds(t1, t2);
        decode += Seconds(t2, t3);
        wholeDecode += Seconds(t3, t4);
        state.SetIterationTime(Seconds(t1, t2));
        rawBytes += t.bytes.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(rawBytes));
    state.counters["before_ms"] = 1e3 * before / n;
    state.counters["after_ms"] = 1e3 * after / n;
    state.counters["speedup"] = before / after;
    state.counters["decode_ms"] = 1e3 * decode / n;
    state.counters["whole_decode_ms"] = 1e3 * wholeDecode / n;
    state.counters["code_per_whole_decode"] = after / wholeDecode;
}

void Register() {
    const struct {
        const char* file;
        ObjectsEnum type;
    } layers[] = {{"dem_pysheds_bilinear_float32.tif", ObjectsEnum::Attribute},
                  {"dem_pysheds_int16.tif", ObjectsEnum::Attribute},
                  {"camera_gray.png", ObjectsEnum::GrayScale},
                  {"hillshade_gray_byte.tif", ObjectsEnum::GrayScale},
                  {"landcover_classes_byte.tif", ObjectsEnum::SemanticByte},
                  {"landsat_rgb_byte.tif", ObjectsEnum::ImageRGBA}};
    for (const auto& l : layers) {
        for (double relErr : {1e-3, 1e-2}) {
            char label[96];
            std::snprintf(label, sizeof label, "Code/%s/rel_err_%g", l.file, relErr);
            benchmark::RegisterBenchmark(label, Run, std::string(l.file), l.type, relErr)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

const int kRegistered = (Register(), 0);

}  // namespace
