// Forward plus inverse transform of square grids: the blocked transforms
// against the same kernels run one line at a time (the *_LineByLine rows;
// for WaveLet2D through OneStepTransform_1D, whose inverse already sums per
// sample). Throughput counts the bytes of the grid of doubles (8 per sample)
// or of the pixels; each iteration includes copying the input grid in.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "transforms/Butterwort.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/ImageRGBA.hpp"
#include "transforms/LineByLineReference.hpp"
#include "transforms/TestGrids.hpp"
#include "transforms/WaveLet2D.hpp"

namespace {

using Velmora::Pontix::WaveletCompressorCore::WaveLet2D;

int Levels(int side) {
    int levels = 0;
    while ((side >> levels) > 1 && levels < 10) ++levels;
    return levels;
}

// Runs `body(grid)` on a fresh copy of an 8-bit test plane each iteration.
template <class Body>
void RunOnPlane(benchmark::State& state, Body&& body) {
    const int side = static_cast<int>(state.range(0));
    const std::vector<double> plane = wavetile::testgrids::RandomBytes(static_cast<std::size_t>(side) * side, 1);
    std::vector<double> grid(plane.size());
    for (auto _ : state) {
        grid = plane;
        body(grid.data(), side);
        benchmark::DoNotOptimize(grid.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plane.size()) * 8);
}

void BM_Daub97(benchmark::State& state) {
    const Daub97 t;
    RunOnPlane(state, [&t](double* g, int n) {
        t.Analysis2D(g, n, n, Levels(n), true);
        t.Synthesis2D(g, n, n, Levels(n), true);
    });
}

void BM_Daub97_LineByLine(benchmark::State& state) {
    RunOnPlane(state, [](double* g, int n) {
        wavetile::reference::Daub97Analysis(g, n, n, Levels(n), true);
        wavetile::reference::Daub97Synthesis(g, n, n, Levels(n), true);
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
        wavetile::reference::ButterwortAnalysis(g, n, n, Levels(n));
        wavetile::reference::ButterwortSynthesis(g, n, n, Levels(n));
    });
}

void BM_WaveLet2D(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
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
        wavetile::reference::WaveLet2DTransform(t, 1, g);
        wavetile::reference::WaveLet2DTransform(t, -1, g);
    });
}

void BM_ColourConversion(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const std::size_t bytes = static_cast<std::size_t>(side) * side * 4;
    std::vector<std::uint8_t> px(bytes);
    for (std::size_t i = 0; i < bytes; ++i) px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const ImageRGBA conv;
    for (auto _ : state) {
        conv.ConvertRGBToYCbCr(px.data(), static_cast<std::int32_t>(bytes));
        conv.ConvertYCbCrToRGB(px.data(), static_cast<std::int32_t>(bytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// Streams in the proportions of an RGBA record (Cb, Cr 5.5 % of Y).
void BM_MergeSplitChannels(benchmark::State& state) {
    const int nLum = static_cast<int>(state.range(0)) * static_cast<int>(state.range(0)) / 4;
    const int nChroma = nLum * 55 / 1000 + 1;
    std::vector<std::uint8_t> lum(nLum, 1), cb(nChroma, 2), cr(nChroma, 3), merged(nLum + 2 * nChroma);
    int c[3];
    for (auto _ : state) {
        MergeChannels(merged.data(), lum.data(), cb.data(), cr.data(), nLum, nChroma, nChroma);
        SplitChannels(merged.data(), lum.data(), cb.data(), cr.data(), static_cast<int>(merged.size()), nLum, nChroma,
                      nChroma, c[0], c[1], c[2]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(merged.size()));
}

}  // namespace

BENCHMARK(BM_Daub97)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Daub97_LineByLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Butterwort)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Butterwort_LineByLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveLet2D)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveLet2D_LineByLine)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourConversion)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeSplitChannels)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
