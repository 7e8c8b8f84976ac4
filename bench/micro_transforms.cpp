// Forward plus inverse transform of square grids: the blocked transforms
// against the same kernels run one line at a time (the *_LineByLine rows;
// for WaveLet2D through OneStepTransform_1D, whose inverse already sums per
// sample). Throughput counts the bytes of the grid of doubles (8 per sample)
// or of the pixels; each iteration includes copying the input grid in.
//
// Then each direction alone per kernel variant (isa 0 = baseline, 1 = AVX2;
// skipped where the processor lacks it), on random planes and, for the
// inverses, on the coefficients of a real tile with all but the largest
// `keep_permille` of them cleared, as the trials of Code's search see them
// (camera_gray.png for Daub97, the float DEM for WaveLet2D; skipped when
// the rasters are absent).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/SampleData.hpp"

#include "base/TestHooks.hpp"
#include "support/LineByLineReference.hpp"
#include "support/TestGrids.hpp"
#include "transforms/Butterwort.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/ImageRGBA.hpp"
#include "transforms/TransformKernels.hpp"
#include "transforms/WaveLet2D.hpp"

namespace {

using Velmora::Pontix::WaveletCompressorCore::WaveLet2D;

// Halvings until the side reaches 1, at most 10: 256 gives 8, 1024 gives 10, and so does 2048.
int Levels(int side) {
    int levels = 0;
    while ((side >> levels) > 1 && levels < 10) ++levels;
    return levels;
}

// Runs `body(grid)` on a fresh copy of an 8-bit test plane each iteration.
template <class Body>
void RunOnPlane(benchmark::State& state, Body&& body) {
    const int side = static_cast<int>(state.range(0));
    const std::vector<double> plane = wavetile::testing::RandomBytes(static_cast<std::size_t>(side) * side, 1);
    std::vector<double> grid(plane.size());
    for (auto _ : state) {
        grid = plane;
        body(grid.data(), side);
        benchmark::DoNotOptimize(grid.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plane.size()) *
                            8);
}

// The level count and the flag are the same in both calls, so the synthesis reverses what the
// analysis did. The line-by-line row uses the same values, which keeps the two comparable.
void BM_Daub97(benchmark::State& state) {
    const Daub97 t;
    RunOnPlane(state, [&t](double* g, int n) {
        t.Analysis2D(g, n, n, Levels(n), true);
        t.Synthesis2D(g, n, n, Levels(n), true);
    });
}

void BM_Daub97_LineByLine(benchmark::State& state) {
    RunOnPlane(state, [](double* g, int n) {
        wavetile::testing::Daub97Analysis(g, n, n, Levels(n), true);
        wavetile::testing::Daub97Synthesis(g, n, n, Levels(n), true);
    });
}

void BM_Butterwort(benchmark::State& state) {
    const Butterwort t;
    RunOnPlane(state, [&t](double* g, int n) {
        t.Analysis2D(g, n, n, Levels(n));
        t.Synthesis2D(g, n, n, Levels(n));
    });
}

void BM_Butterwort_LineByLine(benchmark::State& state) {
    RunOnPlane(state, [](double* g, int n) {
        wavetile::testing::ButterwortAnalysis(g, n, n, Levels(n));
        wavetile::testing::ButterwortSynthesis(g, n, n, Levels(n));
    });
}

void BM_WaveLet2D(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    // The work buffers are declared before the transform that is given pointers to them, so they
    // outlive it. The plane to transform is passed to each call, separately from `home`.
    std::vector<double> tmp1(side + 1), tmp2(side + 1), home(static_cast<std::size_t>(side) * side);
    WaveLet2D t(home.data(), side, side, 0.0, tmp1.data(), tmp2.data());
    RunOnPlane(state, [&t](double* g, int) {
        t.Analysis2D(g, false);
        t.Synthesis2D(g);
    });
}

void BM_WaveLet2D_LineByLine(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    std::vector<double> tmp1(side + 1), tmp2(side + 1), home(static_cast<std::size_t>(side) * side);
    WaveLet2D t(home.data(), side, side, 0.0, tmp1.data(), tmp2.data());
    RunOnPlane(state, [&t](double* g, int) {
        // The second argument is the direction, 1 for forward and -1 for inverse. The object is
        // built as in BM_WaveLet2D, so the rows differ in how the lines are processed.
        wavetile::testing::WaveLet2DTransform(t, 1, g);
        wavetile::testing::WaveLet2DTransform(t, -1, g);
    });
}

void BM_ColourConversion(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(side) * side * 4;
    std::vector<std::uint8_t> px(bytes);
    // A multiplicative pattern that spreads values over the byte range without a random generator.
    // The product is taken before the shift and the low 8 bits are kept: i = 1 gives 324027,
    // stored as 187.
    for (std::size_t i = 0; i < bytes; ++i) px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const ImageRGBA conv;
    // The pixels are converted in place and not restored, so each round starts from the output of
    // the last. The time therefore holds no copy, unlike the grid benchmarks.
    for (auto _ : state) {
        conv.ConvertRGBToYCbCr(px.data(), static_cast<std::int32_t>(bytes));
        conv.ConvertYCbCrToRGB(px.data(), static_cast<std::int32_t>(bytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// Streams in the proportions of an RGBA record (Cb, Cr 5.5 % of Y).
void BM_MergeSplitChannels(benchmark::State& state) {
    // For an argument of 256 this gives 16384 luminance bytes and 16384 * 55 / 1000 + 1 = 902 for
    // each chroma stream, 18188 merged. The added 1 keeps the chroma streams from being empty at
    // small sizes.
    const int nLum = static_cast<int>(state.range(0)) * static_cast<int>(state.range(0)) / 4;
    const int nChroma = nLum * 55 / 1000 + 1;
    std::vector<std::uint8_t> lum(nLum, 1), cb(nChroma, 2), cr(nChroma, 3), merged(nLum + 2 * nChroma);
    // Takes the three values SplitChannels hands back; the benchmark does not use them.
    int c[3];
    for (auto _ : state) {
        MergeChannels(merged.data(), lum.data(), cb.data(), cr.data(), nLum, nChroma, nChroma);
        SplitChannels(merged.data(), lum.data(), cb.data(), cr.data(), static_cast<int>(merged.size()), nLum, nChroma,
                      nChroma, c[0], c[1], c[2]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(merged.size()));
}

namespace kernels = Velmora::Pontix::WaveletCompressorCore::kernels;
namespace data = wavetile::testing;

// Selects the variant of state.range(0) for the benchmark's lifetime.
struct IsaScope {
    // `previous` must stay declared before `ok`, because members are initialised in declaration
    // order. Swapped, the new variant would be selected first and then saved as the one to
    // restore.
    explicit IsaScope(benchmark::State& state)
        : previous(kernels::ActiveKernelIsa()),
          ok(kernels::SelectKernelIsa(state.range(0) == 0 ? kernels::KernelIsa::Baseline : kernels::KernelIsa::Avx2)) {
        // After SkipWithError the benchmark's timed loop runs no iterations, so the callers need
        // no check of `ok`, though their set-up code still runs.
        if (!ok) state.SkipWithError("kernel variant not available");
    }
    // Puts the former variant back on every way out, early returns included, so later benchmarks
    // without a scope are not affected.
    ~IsaScope() { kernels::SelectKernelIsa(previous); }
    kernels::KernelIsa previous;
    bool ok;
};

// Clears all but the `permille` largest magnitudes of `grid`.
void KeepLargest(std::vector<double>& grid, int permille) {
    std::vector<double> mags(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) mags[i] = std::abs(grid[i]);
    // The count is rounded down: 65536 values at 20 permille keep 1310.
    const std::size_t keep = grid.size() * static_cast<std::size_t>(permille) / 1000;
    // Nothing to clear. This also covers an empty grid and keeps `mags[keep]` within the array.
    if (keep >= grid.size()) return;
    // A partial sort in descending order is enough, since just the value at position `keep` is
    // needed. With keep = 1310 that is the 1311th largest magnitude.
    std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(keep), mags.end(), std::greater<>());
    const double threshold = mags[keep];
    for (double& v : grid) {
        // The strict comparison clears values equal to the threshold, so ties can leave fewer than
        // `keep` values but never more. Written as a negation, it clears NaN too.
        if (!(std::abs(v) > threshold)) v = 0.0;
    }
}

// Runs `body(grid)` on a fresh copy of `input` each iteration; only the body is timed.
template <class Body>
void RunOn(benchmark::State& state, const std::vector<double>& input, Body&& body) {
    std::vector<double> grid(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        state.ResumeTiming();
        body(grid.data());
        benchmark::DoNotOptimize(grid.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()) *
                            8);
}

constexpr int kTrialSide = 256;

const std::vector<double>& DemCoefficients() {
    static const std::vector<double> grid = [] {
        std::vector<double> g;
        const auto r = data::ReadFloatBand(data::SharedRaster("dem_pysheds_bilinear_float32.tif"));
        if (!r || r->width < kTrialSide || r->height < kTrialSide) return g;
        const auto v =
            data::CutTile(*r, r->width / 2 - kTrialSide / 2, r->height / 2 - kTrialSide / 2, kTrialSide, kTrialSide);
        g.assign(v.begin(), v.end());
        std::vector<double> tmp1(kTrialSide + 1), tmp2(kTrialSide + 1);
        WaveLet2D(g.data(), kTrialSide, kTrialSide, 0.0, tmp1.data(), tmp2.data()).Analysis2D(g.data(), false);
        return g;
    }();
    return grid;
}

const std::vector<double>& CameraCoefficients() {
    static const std::vector<double> grid = [] {
        std::vector<double> g;
        const auto r = data::ReadByteRaster(data::SharedRaster("camera_gray.png"));
        if (!r || r->width < kTrialSide || r->height < kTrialSide) return g;
        const auto px = data::CutTile(*r, 0, 0, kTrialSide, kTrialSide);
        // Stepping by the band count takes the first band: with 3 bands, bytes 0, 3, 6 and so on,
        // leaving one value per pixel.
        for (std::size_t i = 0; i < px.size(); i += static_cast<std::size_t>(r->bands)) g.push_back(px[i]);
        // Eight levels match Levels(256). BM_Daub97SynthesisTrial has to use the same count and
        // flag to invert these coefficients.
        Daub97().Analysis2D(g.data(), kTrialSide, kTrialSide, 8, true);
        return g;
    }();
    return grid;
}

void BM_WaveLet2DForward(benchmark::State& state) {
    const IsaScope isa(state);
    // The side is the second argument here, because range(0) holds the kernel variant that
    // IsaScope reads.
    const int side = static_cast<int>(state.range(1));
    std::vector<double> tmp1(side + 1), tmp2(side + 1), home(static_cast<std::size_t>(side) * side);
    WaveLet2D t(home.data(), side, side, 0.0, tmp1.data(), tmp2.data());
    RunOn(state, wavetile::testing::RandomValues(home.size(), -100.0, 100.0, 1),
          [&t](double* g) { t.Transform_2D(1, g); });
}

void BM_WaveLet2DInverse(benchmark::State& state) {
    const IsaScope isa(state);
    const int side = static_cast<int>(state.range(1));
    std::vector<double> tmp1(side + 1), tmp2(side + 1), home(static_cast<std::size_t>(side) * side);
    WaveLet2D t(home.data(), side, side, 0.0, tmp1.data(), tmp2.data());
    // Random values are used directly as coefficients, so the plane is dense. The trial benchmark
    // below has mostly zeros, and the two together show how far the inverse gains from them.
    RunOn(state, wavetile::testing::RandomValues(home.size(), -100.0, 100.0, 1),
          [&t](double* g) { t.Transform_2D(-1, g); });
}

void BM_WaveLet2DInverseTrial(benchmark::State& state) {
    const IsaScope isa(state);
    // A copy, since KeepLargest overwrites its argument and the cached coefficients must stay
    // complete for the next `keep_permille`.
    std::vector<double> input = DemCoefficients();
    if (input.empty()) return state.SkipWithError("raster not available");
    KeepLargest(input, static_cast<int>(state.range(1)));
    std::vector<double> tmp1(kTrialSide + 1), tmp2(kTrialSide + 1), home(input.size());
    WaveLet2D t(home.data(), kTrialSide, kTrialSide, 0.0, tmp1.data(), tmp2.data());
    RunOn(state, input, [&t](double* g) { t.Transform_2D(-1, g); });
}

void BM_Daub97Analysis(benchmark::State& state) {
    const IsaScope isa(state);
    const int side = static_cast<int>(state.range(1));
    const Daub97 t;
    RunOn(state, wavetile::testing::RandomBytes(static_cast<std::size_t>(side) * side, 1),
          [&t, side](double* g) { t.Analysis2D(g, side, side, Levels(side), true); });
}

void BM_Daub97Synthesis(benchmark::State& state) {
    const IsaScope isa(state);
    const int side = static_cast<int>(state.range(1));
    const Daub97 t;
    std::vector<double> input = wavetile::testing::RandomBytes(static_cast<std::size_t>(side) * side, 1);
    // The coefficients are prepared once before timing, so RunOn measures the synthesis alone, on
    // input that a real analysis produced.
    t.Analysis2D(input.data(), side, side, Levels(side), true);
    RunOn(state, input, [&t, side](double* g) { t.Synthesis2D(g, side, side, Levels(side), true); });
}

void BM_Daub97SynthesisTrial(benchmark::State& state) {
    const IsaScope isa(state);
    std::vector<double> input = CameraCoefficients();
    if (input.empty()) return state.SkipWithError("raster not available");
    KeepLargest(input, static_cast<int>(state.range(1)));
    const Daub97 t;
    RunOn(state, input, [&t](double* g) { t.Synthesis2D(g, kTrialSide, kTrialSide, 8, true); });
}

}  // namespace

BENCHMARK(BM_WaveLet2DForward)
    ->ArgsProduct({{0, 1}, {256, 1024}})
    ->ArgNames({"isa", "side"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaveLet2DInverse)
    ->ArgsProduct({{0, 1}, {256, 1024}})
    ->ArgNames({"isa", "side"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WaveLet2DInverseTrial)
    ->ArgsProduct({{0, 1}, {20, 200}})
    ->ArgNames({"isa", "keep_permille"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Daub97Analysis)
    ->ArgsProduct({{0, 1}, {256, 1024}})
    ->ArgNames({"isa", "side"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Daub97Synthesis)
    ->ArgsProduct({{0, 1}, {256, 1024}})
    ->ArgNames({"isa", "side"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Daub97SynthesisTrial)
    ->ArgsProduct({{0, 1}, {20, 200}})
    ->ArgNames({"isa", "keep_permille"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Daub97)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Daub97_LineByLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Butterwort)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Butterwort_LineByLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveLet2D)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveLet2D_LineByLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourConversion)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSplitChannels)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
