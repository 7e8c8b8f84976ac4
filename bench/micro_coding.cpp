// Embedded coder throughput on coefficient grids of real images (5/3 integer
// wavelet of camera_gray.png at 256 x 256 and of gravel_gray.png mirrored to
// 1024 x 1024; synthetic grids when the rasters are absent).
//
// Counters: bytes_per_second = stream bytes, symbols = coded decisions per
// second, coefficients per second. BM_SetTests times the set tests alone;
// BM_SetTestSpeedup interleaves whole encodings with fast and rescanning set
// tests (and the list-based passes) in one loop and reports the time ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "coding/SPIHT.hpp"
#include "coding/SPIHTArrayPasses.hpp"
#include "coding/SPIHTVariants.hpp"
#include "support/IntegerWavelet.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::SPIHTVariant;

namespace {

// `values` is row-major, side * side entries. `stream` and `symbols` come from one encoding by the
// Fast variant and serve as the reference for every other variant.
struct Grid {
    int side = 0, levels = 0;
    std::vector<double> values;
    std::vector<std::uint8_t> stream;  // unlimited encoding
    std::int64_t symbols = 0;
};

// Stands in for an image whose coefficients grow towards the top-left corner, as in a wavelet
// pyramid. The fixed seed gives the same grid in every run, and rounding keeps the values whole
// like those of the integer wavelet.
std::vector<double> Synthetic(int side, int levels) {
    std::mt19937 rng(42);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> g(static_cast<std::size_t>(side) * side);
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            // `level` counts how many nested top-left quadrants hold the node. With side 256 and 5
            // levels, (10, 10) passes 128, 64, 32 and 16 but not 8, so level is 4 and the
            // deviation 2^9 = 512. A node with c = 200 stays at level 0 with deviation 2.
            int level = 0;
            while (level < levels && r < (side >> (level + 1)) && c < (side >> (level + 1))) ++level;
            g[static_cast<std::size_t>(r) * side + c] = std::round(gauss(rng) * std::ldexp(1.0, 2 * level + 1));
        }
    }
    return g;
}

// Builds the grid and its reference stream on first use and keeps both, so repeated rows for a
// side share them and the set-up stays outside the timed loops. Any side other than 256 gets the
// gravel image and 7 levels.
const Grid& GridOf(int side) {
    static std::map<int, Grid> cache;
    auto it = cache.find(side);
    if (it != cache.end()) return it->second;
    Grid g;
    g.side = side;
    g.levels = side == 256 ? 5 : 7;
    const char* file = side == 256 ? "camera_gray.png" : "gravel_gray.png";
    auto real = wavetile::testing::ImageGrid(file, side, g.levels);
    g.values = real ? *real : Synthetic(side, g.levels);
    // Eight bytes per coefficient, 524288 for side 256, give the encoder room for the whole
    // stream; the buffer is then cut to the size it reports.
    const int budget = side * side * 8;
    g.stream.resize(static_cast<std::size_t>(budget));
    std::int32_t size = 0;
    // The symbol count is taken here once. The timed encodings pass no counter, and Report
    // multiplies this count by the iterations.
    wc::SPIHTEncodeWith(SPIHTVariant::Fast, g.values.data(), side, side, g.levels, g.stream.data(), budget, size,
                        &g.symbols);
    g.stream.resize(static_cast<std::size_t>(size));
    return cache.emplace(side, std::move(g)).first->second;
}

void Report(benchmark::State& state, const Grid& g) {
    const auto iterations = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(g.stream.size()));
    state.counters["symbols"] =
        benchmark::Counter(iterations * static_cast<double>(g.symbols), benchmark::Counter::kIsRate);
    state.counters["coefficients"] =
        benchmark::Counter(iterations * static_cast<double>(g.values.size()), benchmark::Counter::kIsRate);
    state.counters["stream_bytes"] = static_cast<double>(g.stream.size());
    state.counters["total_symbols"] = static_cast<double>(g.symbols);
}

void BM_Encode(benchmark::State& state) {
    const Grid& g = GridOf(static_cast<int>(state.range(0)));
    const auto variant = static_cast<SPIHTVariant>(state.range(1));
    // The 16 spare bytes let a variant that codes too much show a larger size. With a buffer of
    // exactly the reference size, an overlong stream could be cut to the expected length and pass
    // the check below, which compares lengths and not contents.
    std::vector<std::uint8_t> buffer(g.stream.size() + 16);
    for (auto _ : state) {
        std::int32_t size = 0;
        wc::SPIHTEncodeWith(variant, g.values.data(), g.side, g.side, g.levels, buffer.data(),
                            static_cast<std::int32_t>(buffer.size()), size);
        benchmark::DoNotOptimize(buffer.data());
        if (static_cast<std::size_t>(size) != g.stream.size()) state.SkipWithError("stream differs");
    }
    Report(state, g);
}

void BM_Decode(benchmark::State& state) {
    const Grid& g = GridOf(static_cast<int>(state.range(0)));
    const auto variant = static_cast<SPIHTVariant>(state.range(1));
    std::vector<double> out(g.values.size());
    for (auto _ : state) {
        wc::SPIHTDecodeWith(variant, out.data(), g.side, g.side, g.levels, g.stream.data(),
                            static_cast<std::int32_t>(g.stream.size()));
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, g);
}

// Fast against rescanning set tests (same index arrays), and against the
// list-based passes, timed alternately within one loop.
void BM_SetTestSpeedup(benchmark::State& state) {
    const Grid& g = GridOf(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> buffer(g.stream.size() + 16);
    double fast = 0, rescan = 0, lists = 0;
    // Returns the seconds of one whole encoding. The three variants share one output buffer, so
    // they differ in the coding path and not in the memory they write to.
    auto time = [&](SPIHTVariant v) {
        const auto t0 = std::chrono::steady_clock::now();
        std::int32_t size = 0;
        wc::SPIHTEncodeWith(v, g.values.data(), g.side, g.side, g.levels, buffer.data(),
                            static_cast<std::int32_t>(buffer.size()), size);
        benchmark::DoNotOptimize(buffer.data());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    bool forward = true;
    for (auto _ : state) {
        // Alternating order, so that neither variant always runs on a cache
        // the other has just filled.
        if (forward) {
            fast += time(SPIHTVariant::Fast);
            rescan += time(SPIHTVariant::RescanSets);
            lists += time(SPIHTVariant::LinkedLists);
        } else {
            lists += time(SPIHTVariant::LinkedLists);
            rescan += time(SPIHTVariant::RescanSets);
            fast += time(SPIHTVariant::Fast);
        }
        forward = !forward;
    }
    // Ratios of summed times, so a value above 1 means Fast was quicker: 0.5 s of rescanning
    // against 0.2 s gives 2.5. The time the library itself reports for this row covers all three
    // encodings together.
    state.counters["rescan_over_fast"] = rescan / fast;
    state.counters["lists_over_fast"] = lists / fast;
}

// The set tests alone: type A and type B for every node that has the set, at
// every threshold of the grid, through the table of maxima (fast = 1, which
// includes building the table) or through the subtree scan (fast = 0).
void BM_SetTests(benchmark::State& state) {
    const Grid& g = GridOf(static_cast<int>(state.range(0)));
    const bool fast = state.range(1) != 0;
    // Row pointers into the cached grid, which is not changed after it is built, so they hold for
    // all iterations.
    std::vector<const double*> rows;
    for (int r = 0; r < g.side; ++r) rows.push_back(g.values.data() + static_cast<std::size_t>(r) * g.side);
    const wc::SPIHTGeometry geometry(g.side, g.side, g.levels);
    // The first stream byte is used as the number of bit planes. A value of 12 gives a top
    // threshold of 2048, and halving down to 1 makes 12 passes.
    const std::int32_t top = std::int32_t{1} << (g.stream[0] - 1);
    std::int64_t tests = 0;
    for (auto _ : state) {
        // A new encoder per iteration keeps its preparation inside the measured time; reusing one
        // would hide what the table costs.
        wc::ArraySPIHTEncoder encoder(g.values.data(), geometry, fast, rows.data());
        encoder.Create();
        // Summing the results and handing the sum to DoNotOptimize keeps the compiler from
        // dropping the tests, whose answers are otherwise unused.
        int significant = 0;
        for (std::int32_t t = top; t > 0; t >>= 1) {
            for (int r = 0; r < geometry.halfRows; ++r) {
                for (int c = 0; c < geometry.halfCols; ++c) {
                    if (!geometry.HasChildren(r, c)) continue;
                    significant += encoder.SetA(r, c, t);
                    ++tests;
                    // Type B is asked for a smaller block of nodes than type A, so a node adds one
                    // or two to `tests`, and the counter follows the calls really made.
                    if (r < geometry.quarterRows && c < geometry.quarterCols) {
                        significant += encoder.SetB(r, c, t);
                        ++tests;
                    }
                }
            }
        }
        benchmark::DoNotOptimize(significant);
    }
    // `tests` already runs over all iterations, so unlike the counts in Report it is not
    // multiplied by them.
    state.counters["set_tests"] = benchmark::Counter(static_cast<double>(tests), benchmark::Counter::kIsRate);
}

// Benchmark arguments are plain integers, so the variants are cast here and cast back from
// range(1) in the benchmarks.
constexpr auto kFast = static_cast<std::int64_t>(SPIHTVariant::Fast);
constexpr auto kRescan = static_cast<std::int64_t>(SPIHTVariant::RescanSets);
constexpr auto kLists = static_cast<std::int64_t>(SPIHTVariant::LinkedLists);

BENCHMARK(BM_Encode)
    ->ArgNames({"side", "variant"})
    ->Args({256, kFast})
    ->Args({256, kRescan})
    ->Args({256, kLists})
    ->Args({1024, kFast})
    ->Args({1024, kRescan})
    ->Args({1024, kLists})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)
    ->ArgNames({"side", "variant"})
    ->Args({256, kFast})
    ->Args({256, kLists})
    ->Args({1024, kFast})
    ->Args({1024, kLists})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetTests)
    ->ArgNames({"side", "fast"})
    ->Args({256, 1})
    ->Args({256, 0})
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Unit(benchmark::kMillisecond);
// Ten fixed iterations give each of the two orders five turns; an odd count would favour one of
// them.
BENCHMARK(BM_SetTestSpeedup)->ArgName("side")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
