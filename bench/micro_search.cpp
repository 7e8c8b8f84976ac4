// Code of real tiles of every layer type with the searches that rebuild trial
// grids from recorded events (after) against the searches that decode every
// trial from scratch and, for attribute tiles, code the kept prefix again
// (before, the test probe's reference). Both run on the same tile in every
// iteration, so machine load falls on both alike. The new Code runs on one
// codec kept for the whole run, as a host codes the tiles of a layer, and on
// a fresh codec per tile. Counters: before_ms, after_ms, fresh_ms (the new
// Code on a fresh codec), speedup (before / after), decode_ms (Decode of the record),
// whole_decode_ms (Decode of a record holding the whole stream, from
// rel_err 0) and code_per_whole_decode (after / whole_decode). The reported
// time is the new Code.
//
// Then the coding layer alone (EncodeCoefficients, DecodeCoefficients,
// TrialGrids): the cost of recording the events against a plain encoding and
// one decoding of the whole stream (ns_per_symbol: time per coded symbol), and
// of the bisection's trial grids replayed against decoded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "coding/SPIHTPrefixDecoder.hpp"
#include "support/Records.hpp"
#include "support/SampleData.hpp"

namespace {

using namespace wavetile::testing;
namespace data = wavetile::testing;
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

std::vector<std::uint8_t> PackTile(Codec& codec, const Tile& t, bool fromScratch) {
    wc::SearchProbe probe;
    probe.fromScratch = fromScratch;
    wc::SearchProbe* const before = fromScratch ? wc::InstallSearchProbe(&probe) : nullptr;
    std::vector<std::uint8_t> copy = t.bytes;
    auto record = Pack(codec, copy.data(), copy.size(), t.rows, t.cols);
    if (fromScratch) wc::InstallSearchProbe(before);
    return record;
}

// A fresh codec for the tile.
std::vector<std::uint8_t> PackTile(const Layer& layer, const Tile& t, double relErr, bool fromScratch) {
    Codec codec = MakeCodec(MakeParams(layer.type, 1, static_cast<std::uint32_t>(t.rows),
                                       static_cast<std::uint32_t>(t.cols), layer.noValue, relErr));
    return PackTile(codec, t, fromScratch);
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
    Codec kept = MakeCodec(MakeParams(type, 1, 256, 256, layer.noValue, relErr));
    std::vector<std::vector<std::uint8_t>> whole;
    for (const Tile& t : layer.tiles) whole.push_back(PackTile(layer, t, 0.0, false));
    std::vector<std::uint8_t> out(256 * 256 * 4);
    double before = 0, after = 0, fresh = 0, decode = 0, wholeDecode = 0;
    std::size_t i = 0, rawBytes = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % layer.tiles.size();
        const Tile& t = layer.tiles[k];
        const auto t0 = Clock::now();
        const auto reference = profileAfterOnly ? std::vector<std::uint8_t>() : PackTile(layer, t, relErr, true);
        const auto t1 = Clock::now();
        const auto record = PackTile(kept, t, false);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(
            codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, out.data()));
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(
            codec.Decode(whole[k].data(), static_cast<std::int32_t>(whole[k].size()), nullptr, out.data()));
        const auto t4 = Clock::now();
        const auto freshRecord = profileAfterOnly ? record : PackTile(layer, t, relErr, false);
        const auto t5 = Clock::now();
        if (!profileAfterOnly && (record != reference || freshRecord != record)) state.SkipWithError("records differ");
        before += Seconds(t0, t1);
        after += Seconds(t1, t2);
        fresh += Seconds(t4, t5);
        decode += Seconds(t2, t3);
        wholeDecode += Seconds(t3, t4);
        state.SetIterationTime(Seconds(t1, t2));
        rawBytes += t.bytes.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(rawBytes));
    state.counters["before_ms"] = 1e3 * before / n;
    state.counters["after_ms"] = 1e3 * after / n;
    if (!profileAfterOnly) state.counters["fresh_ms"] = 1e3 * fresh / n;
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

// The coding layer alone on the transformed grid of one elevation tile: the
// plain encoding against the recording one and one decoding of the whole
// stream, and the bisection's prefix
// grids rebuilt from the events against decoding each prefix.
#include "coding/SPIHT.hpp"
#include "coding/SPIHTVariants.hpp"
#include "transforms/WaveLet2D.hpp"

namespace {

struct CodedTile {
    std::vector<double> grid;
    std::vector<std::uint8_t> stream;
    std::int32_t size = 0;
    std::vector<std::int32_t> trials;  // prefix lengths in bisection order
    std::int64_t symbols = 0;          // coded in the whole stream
};

const CodedTile* ElevationCoefficients() {
    static const CodedTile tile = [] {
        CodedTile t;
        const auto r = data::ReadFloatBand(data::SharedRaster("dem_pysheds_bilinear_float32.tif"));
        if (!r || r->width < 256 || r->height < 256) return t;
        const auto v = data::CutTile(*r, r->width / 2 - 128, r->height / 2 - 128, 256, 256);
        t.grid.assign(v.begin(), v.end());
        std::vector<double> tmp1(600), tmp2(600);
        wc::WaveLet2D(t.grid.data(), 256, 256, 0.0, tmp1.data(), tmp2.data()).Analysis2D(t.grid.data(), false);
        t.stream.resize(8 * 256 * 256);
        wc::SPIHTEncodeWith(wc::SPIHTVariant::Fast, t.grid.data(), 256, 256, 8, t.stream.data(),
                            static_cast<std::int32_t>(t.stream.size()), t.size, &t.symbols);
        for (std::int32_t lo = 10, hi = t.size; std::abs(hi - lo) > 10;) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            t.trials.push_back(mid);
            (t.trials.size() % 3 == 0 ? lo : hi) = mid;  // mostly downwards, as at small targets
        }
        return t;
    }();
    return tile.grid.empty() ? nullptr : &tile;
}

// ns_per_symbol: nanoseconds per coded symbol of the loop that began at `start`.
void SetTimePerSymbol(benchmark::State& state, std::int64_t symbols, Clock::time_point start) {
    const double ns = 1e9 * Seconds(start, Clock::now());
    state.counters["ns_per_symbol"] = ns / (static_cast<double>(state.iterations()) * static_cast<double>(symbols));
}

void EncodeCoefficients(benchmark::State& state, bool recording) {
    const CodedTile* t = ElevationCoefficients();
    if (t == nullptr) return state.SkipWithError("raster not available");
    std::vector<std::uint8_t> out(t->stream.size());
    const auto start = Clock::now();
    for (auto _ : state) {
        std::int32_t size = 0;
        if (recording) {
            wc::SPIHTPrefixDecoder prefixes;
            prefixes.Encode(t->grid.data(), 256, 256, 8, out.data(), static_cast<std::int32_t>(out.size()), size);
        } else {
            wc::SPIHT::SPIHTEncodeDWT(t->grid.data(), 256, 256, 8, out.data(), static_cast<std::int32_t>(out.size()),
                                      size);
        }
        benchmark::DoNotOptimize(size);
    }
    SetTimePerSymbol(state, t->symbols, start);
}

// One decoding of the whole stream: what the recording encoder is measured against.
void DecodeCoefficients(benchmark::State& state) {
    const CodedTile* t = ElevationCoefficients();
    if (t == nullptr) return state.SkipWithError("raster not available");
    std::vector<double> grid(256 * 256);
    const auto start = Clock::now();
    for (auto _ : state) {
        std::fill(grid.begin(), grid.end(), 0.0);
        wc::SPIHT::SPIHTDecodeDWT(grid.data(), 256, 256, 8, t->stream.data(), t->size);
        benchmark::DoNotOptimize(grid.data());
    }
    SetTimePerSymbol(state, t->symbols, start);
}

void TrialGrids(benchmark::State& state, bool replay) {
    const CodedTile* t = ElevationCoefficients();
    if (t == nullptr) return state.SkipWithError("raster not available");
    std::vector<std::uint8_t> out(t->stream.size());
    std::int32_t size = 0;
    wc::SPIHTPrefixDecoder prefixes;
    prefixes.Encode(t->grid.data(), 256, 256, 8, out.data(), static_cast<std::int32_t>(out.size()), size);
    std::vector<double> grid(256 * 256);
    for (auto _ : state) {
        for (const std::int32_t m : t->trials) {
            if (replay) {
                prefixes.DecodePrefix(grid.data(), m);
            } else {
                std::fill(grid.begin(), grid.end(), 0.0);
                wc::SPIHT::SPIHTDecodeDWT(grid.data(), 256, 256, 8, t->stream.data(), m);
            }
        }
        if (replay) prefixes.DecodePrefix(grid.data(), 2);  // back to the start for the next round
        benchmark::DoNotOptimize(grid.data());
    }
    state.counters["trials"] = static_cast<double>(t->trials.size());
}

BENCHMARK_CAPTURE(EncodeCoefficients, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodeCoefficients, recording, true)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeCoefficients)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TrialGrids, decoded, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TrialGrids, replayed, true)->Unit(benchmark::kMillisecond);

}  // namespace
