// Loss-less payload study: codes the 256 x 256 tiles (and edge tiles) of the
// shared rasters with our payload coder and with the codecs users would pick
// otherwise, checks every round trip to the bit and prints, per raster, the
// bytes, the ratio and the encode and decode speeds of each.
//
//   bench_tool_lossless_payloads [--tile N] [--repeat R]
//
// Float tiles (elevation grids as 32-bit floats): ours, zstd alone, deflate
// with the floating-point predictor (as GeoTIFF PREDICTOR=3), LERC loss-less.
// Byte tiles (each band as gray-scale, RGBA, semantic classes): ours, zstd
// alone, PNG, WebP loss-less, JPEG-LS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lossless/BytePlanes.hpp"
#include "lossless/FloatPlanes.hpp"
#include "lossless/LossLessCoding.hpp"
#include "peers/PeerCodecs.hpp"
#include "peers/Tiles.hpp"
#include "support/SampleData.hpp"

namespace wt = Velmora::Pontix::WaveletCompressorCore;
namespace td = wavetile::testing;
namespace wb = wavetile::bench;

namespace {

using wavetile::bench::Bytes;
using wavetile::bench::Tile;

// One line of the result table. The original tile is handed to decode as well as encode, because a
// payload needn't hold its own dimensions; a decoder may take rows, columns and channels from it.
struct Candidate {
    std::string name;
    std::function<Bytes(const Tile&)> encode;
    // Decodes into `out` (already sized to the raw bytes); false on failure.
    std::function<bool(const Bytes&, const Tile&, Bytes& out)> decode;
};

// ------------------------------------------------------------------ ours

bool OursDecode(const Bytes& in, const Tile& t, Bytes& out) {
    if (t.isFloat) {
        return wt::DecodeFloatPayload(in.data(), in.size(), reinterpret_cast<float*>(out.data()), t.rows, t.cols);
    }
    return wt::DecodeBytePayload(in.data(), in.size(), out.data(), t.rows, t.cols, t.channels);
}

// The order matters: entry 0 is the full coder, entries 1 to 4 force one predictor and one
// residual form, and the peers start at entry 5. Report compares entry 0 with the peers, and main
// passes the index at which they start.
std::vector<Candidate> FloatCandidates() {
    // Builds an encoder with the choices fixed. The inner lambda captures them by value, since the
    // parameters of the outer call are gone by the time the encoder runs.
    const auto fixed = [](wt::FloatPredictor p, bool signMagnitude) {
        return [p, signMagnitude](const Tile& t) {
            return wt::lossless::EncodeFloatPlanes(t.floats(), t.rows, t.cols, p, signMagnitude);
        };
    };
    return {
        {"ours", [](const Tile& t) { return wt::EncodeFloatPayload(t.floats(), t.rows, t.cols); }, OursDecode},
        {"  ours, left, zigzag only", fixed(wt::FloatPredictor::Left, false), OursDecode},
        {"  ours, left, sign+magnitude only", fixed(wt::FloatPredictor::Left, true), OursDecode},
        {"  ours, gradient, zigzag only", fixed(wt::FloatPredictor::Gradient, false), OursDecode},
        {"  ours, gradient, sign+magnitude only", fixed(wt::FloatPredictor::Gradient, true), OursDecode},
        {"zstd -3 alone", [](const Tile& t) { return wb::ZstdEncode(t, 3); }, wb::ZstdDecode},
        {"deflate + float predictor", wb::DeflateEncode, wb::DeflateDecode},
        {"LERC loss-less", [](const Tile& t) { return wb::LercEncode(t, 0.0); }, wb::LercDecode},
    };
}

std::vector<Candidate> ByteCandidates() {
    const auto fixed = [](wt::BytePredictor p) {
        return
            [p](const Tile& t) { return wt::lossless::EncodeBytePlanes(t.raw.data(), t.rows, t.cols, t.channels, p); };
    };
    return {
        {"ours", [](const Tile& t) { return wt::EncodeBytePayload(t.raw.data(), t.rows, t.cols, t.channels); },
         OursDecode},
        {"  ours, median + zstd only", fixed(wt::BytePredictor::Median), OursDecode},
        {"  ours, left + zstd only", fixed(wt::BytePredictor::Left), OursDecode},
        {"  ours, zstd only", fixed(wt::BytePredictor::None), OursDecode},
        {"  ours, JPEG-LS only",
         [](const Tile& t) { return wt::lossless::EncodeJpegLsPlanes(t.raw.data(), t.rows, t.cols, t.channels); },
         OursDecode},
        {"zstd -3 alone", [](const Tile& t) { return wb::ZstdEncode(t, 3); }, wb::ZstdDecode},
        {"PNG (libpng defaults)", wb::PngEncode, wb::PngDecode},
        {"WebP loss-less (-q 75 -m 4 -exact)", [](const Tile& t) { return wb::WebpLosslessEncode(t); }, wb::WebpDecode},
        {"WebP loss-less fastest (-z 0 -exact)", [](const Tile& t) { return wb::WebpLosslessEncode(t, 0); },
         wb::WebpDecode},
        {"JPEG-LS (CharLS)", wb::JpegLsEncode, wb::JpegLsDecode},
    };
}

// ------------------------------------------------------------------ tiles

td::ByteRaster Enlarge(const td::ByteRaster& r, int factor) {
    // Copying the raster first carries over the band count and its other fields; the size and the
    // pixels are then replaced. The factor must be at least 1.
    td::ByteRaster g = r;
    g.width = r.width * factor;
    g.height = r.height * factor;
    g.pixels.resize(static_cast<std::size_t>(g.width) * g.height * r.bands);
    for (int y = 0; y < g.height; ++y) {
        for (int x = 0; x < g.width; ++x) {
            for (int b = 0; b < r.bands; ++b) {
                g.pixels[(static_cast<std::size_t>(y) * g.width + x) * r.bands + b] =
                    r.pixels[(static_cast<std::size_t>(y / factor) * r.width + x / factor) * r.bands + b];
            }
        }
    }
    return g;
}

// ------------------------------------------------------------------ measure

struct Result {
    std::size_t bytes = 0;
    double encodeMBs = 0;
    double decodeMBs = 0;
    // Starts true and is only ever cleared, so a single failed or differing tile marks the
    // candidate for the whole tile set.
    bool exact = true;
    // Coded sizes in the order of the tiles, so that Report can compare candidates on the same
    // tile by index.
    std::vector<std::size_t> perTile;
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Measures all candidates on the same tiles. The timed passes take turns
// (pass k of every candidate, then pass k + 1), so that load from other work
// on a shared machine falls on all of them alike; each speed is the best pass.
std::vector<Result> MeasureAll(const std::vector<Candidate>& cands, const std::vector<Tile>& tiles, int repeat) {
    // Speeds refer to raw bytes for all candidates, so a coder gains nothing in MB/s from
    // producing a smaller payload.
    std::size_t raw = 0;
    for (const Tile& t : tiles) raw += t.raw.size();
    const std::size_t m = cands.size();
    std::vector<Result> res(m);
    std::vector<std::vector<Bytes>> coded(m, std::vector<Bytes>(tiles.size()));
    // Output buffers are made at full raw size before any timing, as the decoders expect, and are
    // reused in each pass.
    std::vector<std::vector<Bytes>> outs(m);
    for (auto& o : outs) {
        for (const Tile& t : tiles) o.emplace_back(t.raw.size(), 0);
    }
    std::vector<double> bestEncode(m, 1e30);
    std::vector<double> bestDecode(m, 1e30);
    // All encoding passes finish before decoding starts. Each pass replaces the payloads of the
    // one before, so the decoders get those of the last pass. The clock covers the whole tile set,
    // which evens out the cost of single tiles.
    for (int k = 0; k < repeat; ++k) {
        for (std::size_t c = 0; c < m; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < tiles.size(); ++i) coded[c][i] = cands[c].encode(tiles[i]);
            bestEncode[c] = std::min(bestEncode[c], Seconds(std::chrono::steady_clock::now() - t0));
        }
    }
    for (int k = 0; k < repeat; ++k) {
        for (std::size_t c = 0; c < m; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < tiles.size(); ++i) {
                // An empty payload stands for a failed encoding; the test comes first, so the
                // decoder is never called on it.
                if (coded[c][i].empty() || !cands[c].decode(coded[c][i], tiles[i], outs[c][i])) res[c].exact = false;
            }
            bestDecode[c] = std::min(bestDecode[c], Seconds(std::chrono::steady_clock::now() - t0));
        }
    }
    for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            // The byte comparison sits outside the timed loops so that it doesn't count as
            // decoding time. It catches a decoder that reports success but returns other values.
            if (outs[c][i] != tiles[i].raw) res[c].exact = false;
            res[c].bytes += coded[c][i].size();
            res[c].perTile.push_back(coded[c][i].size());
        }
        // Raw bytes of one pass over its best time: 100 gray tiles of 65536 bytes in 0.05 s are
        // 6.5536 / 0.05 = 131 MB/s.
        res[c].encodeMBs = static_cast<double>(raw) / 1e6 / bestEncode[c];
        res[c].decodeMBs = static_cast<double>(raw) / 1e6 / bestDecode[c];
    }
    return res;
}

// Sums over several rasters, with one byte count per candidate in list order. One object must
// therefore always be used with the same candidate list. An empty vector means that nothing has
// been reported yet.
struct Totals {
    std::vector<std::size_t> bytes;
    std::size_t raw = 0;
};

void Report(const std::string& title, const std::vector<Tile>& tiles, const std::vector<Candidate>& cands,
            std::size_t firstPeer, int repeat, Totals& totals) {
    if (tiles.empty()) return;
    std::size_t raw = 0;
    for (const Tile& t : tiles) raw += t.raw.size();
    std::printf("\n%s: %zu tiles, %zu raw bytes\n", title.c_str(), tiles.size(), raw);
    std::printf("  %-40s %10s %7s %10s %10s\n", "coder", "bytes", "ratio", "enc MB/s", "dec MB/s");
    const std::vector<Result> results = MeasureAll(cands, tiles, repeat);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        const Result& r = results[k];
        std::printf("  %-40s %10zu %7.3f %10.1f %10.1f%s\n", cands[k].name.c_str(), r.bytes,
                    static_cast<double>(raw) / static_cast<double>(r.bytes), r.encodeMBs, r.decodeMBs,
                    r.exact ? "" : "  NOT EXACT");
    }
    // Per tile: how often ours is no larger than the smallest peer.
    std::size_t wins = 0;
    std::size_t bestPeerBytes = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        std::size_t best = SIZE_MAX;
        for (std::size_t k = firstPeer; k < results.size(); ++k) best = std::min(best, results[k].perTile[i]);
        bestPeerBytes += best;
        if (results[0].perTile[i] <= best) ++wins;
    }
    std::printf("  ours <= best peer on %zu of %zu tiles; best peer per tile totals %zu bytes (ours %+.2f %%)\n", wins,
                tiles.size(), bestPeerBytes,
                100.0 * (static_cast<double>(results[0].bytes) / static_cast<double>(bestPeerBytes) - 1.0));
    if (totals.bytes.empty()) totals.bytes.assign(cands.size(), 0);
    for (std::size_t k = 0; k < cands.size(); ++k) totals.bytes[k] += results[k].bytes;
    totals.raw += raw;
}

// Prints nothing for a group none of whose rasters gave tiles. The ratio is that of the summed
// bytes, so large rasters weigh more than small ones.
void PrintTotals(const std::string& title, const std::vector<Candidate>& cands, const Totals& totals) {
    if (totals.bytes.empty()) return;
    std::printf("\n%s, all rasters: %zu raw bytes\n", title.c_str(), totals.raw);
    for (std::size_t k = 0; k < cands.size(); ++k) {
        std::printf("  %-40s %10zu %7.3f\n", cands[k].name.c_str(), totals.bytes[k],
                    static_cast<double>(totals.raw) / static_cast<double>(totals.bytes[k]));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int side = 256;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--tile") side = std::atoi(argv[i + 1]);
        if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
    }
    if (side < 1 || repeat < 1) {
        std::fprintf(stderr, "usage: %s [--tile N] [--repeat R]\n", argv[0]);
        return 2;
    }
    if (td::SharedDataDir().empty()) {
        std::fprintf(stderr, "bench_tool_lossless_payloads: shared data folder not found\n");
        return 1;
    }
    std::printf("Loss-less payloads, %dx%d tiles and edge tiles; speeds are best of %d passes.\n", side, side, repeat);

    const std::vector<Candidate> floats = FloatCandidates();
    const std::vector<Candidate> bytes = ByteCandidates();
    const std::size_t floatPeers = 5;  // candidates before this index are ours
    const std::size_t bytePeers = 5;

    Totals floatTotals;
    for (const std::string& name : td::ElevationRasters()) {
        const auto r = td::ReadFloatBand(td::SharedRaster(name));
        if (!r) continue;
        Report(name + " (float)", wb::FloatTiles(*r, side), floats, floatPeers, repeat, floatTotals);
    }

    Totals grayTotals;
    Totals rgbaTotals;
    Totals classTotals;
    for (const std::string& name : td::ImageRasters()) {
        const auto r = td::ReadByteRaster(td::SharedRaster(name));
        if (!r) continue;
        if (name == "landcover_classes_byte.tif") {
            Report(name + " (semantic)", wb::ByteTiles(wb::Band(*r, 0), side), bytes, bytePeers, repeat, classTotals);
            // The raster is a single small tile; its classes blown up 4x
            // (nearest neighbour) give full-size class tiles for the speed.
            Report(name + " x4 nearest, synthetic (semantic)", wb::ByteTiles(Enlarge(wb::Band(*r, 0), 4), side), bytes,
                   bytePeers, repeat, classTotals);
            continue;
        }
        for (int b = 0; b < r->bands; ++b) {
            Report(name + " band " + std::to_string(b + 1) + " (gray)", wb::ByteTiles(wb::Band(*r, b), side), bytes,
                   bytePeers, repeat, grayTotals);
        }
        if (r->bands >= 3) {
            const auto rgba = td::ReadRGBA(td::SharedRaster(name));
            if (rgba) Report(name + " (RGBA)", wb::ByteTiles(*rgba, side), bytes, bytePeers, repeat, rgbaTotals);
        }
    }
    PrintTotals("Float tiles", floats, floatTotals);
    PrintTotals("Gray tiles", bytes, grayTotals);
    PrintTotals("RGBA tiles", bytes, rgbaTotals);
    PrintTotals("Semantic tiles", bytes, classTotals);
    return 0;
}
