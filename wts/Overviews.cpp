#include "Overviews.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "Error.hpp"
#include "LayerReader.hpp"
#include "LayerWriter.hpp"
#include "RasterSource.hpp"
#include "TileCoder.hpp"

namespace wavetile::wts {

const char* ResamplingName(Resampling r) {
    switch (r) {
        case Resampling::Average:
            return "average";
        case Resampling::Nearest:
            return "nearest";
        case Resampling::Mode:
            return "mode";
    }
    return "?";
}

std::optional<Resampling> ResamplingFromName(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (Resampling r : {Resampling::Average, Resampling::Nearest, Resampling::Mode}) {
        if (lower == ResamplingName(r)) return r;
    }
    return std::nullopt;
}

Resampling DefaultResampling(LayerKind kind) {
    return kind == LayerKind::Semantic ? Resampling::Mode : Resampling::Average;
}

std::vector<int> AutoOverviewFactors(int width, int height, int tileSize) {
    std::vector<int> factors;
    const int side = std::max(width, height);
    for (std::int64_t f = 2; side > tileSize && (side + f / 2 - 1) / (f / 2) > tileSize; f *= 2) {
        // The level of factor f / 2 still needs several tiles: f is wanted.
        factors.push_back(static_cast<int>(f));
    }
    return factors;
}

std::optional<std::string> UnfitOverviewFactors(const std::vector<int>& factors, int width, int height) {
    const std::optional<int> f = FirstUnfitOverviewFactor(factors, width, height);
    if (!f) return std::nullopt;
    return "the factors must increase from 2 up to the layer's larger side (" +
           std::to_string(std::max(width, height)) + "); " + std::to_string(*f) + " does not";
}

void CheckOverviewFactors(const std::vector<int>& factors, int width, int height) {
    if (const std::optional<std::string> reason = UnfitOverviewFactors(factors, width, height)) {
        throw Error("", "overviews: " + *reason, ErrorKind::BadRequest);
    }
}

std::optional<std::vector<int>> OverviewFactorList(const std::string& factors) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= factors.size()) {
        const std::size_t comma = std::min(factors.find(',', at), factors.size());
        const std::string item = factors.substr(at, comma - at);
        char* end = nullptr;
        const long f = item.empty() ? 0 : std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || f < 2 || f > (1L << 30)) return std::nullopt;
        out.push_back(static_cast<int>(f));
        at = comma + 1;
    }
    return out;
}

std::vector<int> OverviewFactorsFor(const std::string& levels, int width, int height, int tileSize) {
    if (levels == "none") return {};
    if (levels == "auto") return AutoOverviewFactors(width, height, tileSize);
    const std::optional<std::vector<int>> factors = OverviewFactorList(levels);
    if (!factors) {
        throw Error("", "overviews '" + levels + "': expected none, auto or factors such as 2,4,8",
                    ErrorKind::BadRequest);
    }
    CheckOverviewFactors(*factors, width, height);
    return *factors;
}

std::int64_t TilesOfAllLevels(const LayerInfo& layer) {
    std::int64_t n = 0;
    for (int k = 0; k < layer.Levels(); ++k) {
        const LayerInfo p = layer.Plane(k, 0);
        n += static_cast<std::int64_t>(p.TileRows()) * p.TileColumns();
    }
    return n * layer.StoredBands();
}

std::int64_t RawBytesOfAllLevels(const LayerInfo& layer) {
    std::int64_t n = 0;
    for (int k = 0; k < layer.Levels(); ++k) {
        const LayerInfo p = layer.Plane(k, 0);
        n += static_cast<std::int64_t>(p.width) * p.height * BytesPerNode(layer.kind);
    }
    return n * layer.StoredBands();
}

void PlanOverviews(std::vector<LayerPlan>& plans, const std::string& levels) {
    for (LayerPlan& p : plans) {
        p.info.overviewFactors = OverviewFactorsFor(levels, p.info.width, p.info.height, p.info.tileSize);
    }
}

// ---- one level ----------------------------------------------------------------

struct OverviewBuilder::Level {
    LayerInfo plane;  // the level's size, its band
    int factor = 2;
    // The input a level node stands for ratio x ratio nodes of: the
    // full-resolution nodes (parent -1), or, for averages, the accumulated
    // blocks of a finer level whose factor divides this one's (sums of sums
    // are the sums of the whole block, and the full resolution is read once).
    int parent = -1;
    int ratio = 2;
    int inWidth = 0, inHeight = 0;
    std::size_t bpn = 4;
    int outRow = 0;       // the level row being accumulated
    int rowsInBlock = 0;  // input rows of it seen
    // Average: per level column, channel sums (3 for RGBA), their weight, the
    // alpha sum and the valid (RGBA: all) nodes. Nearest: the level row.
    // Mode: the block's full-resolution rows.
    std::vector<double> sums, weights, alphas;
    std::vector<std::uint32_t> valid;
    std::vector<std::uint8_t> row, block;
    // The level's current row of tiles.
    std::vector<std::uint8_t> strip;
    int stripRows = 0;

    int BlockHeight() const { return std::min(ratio, inHeight - outRow * ratio); }
    int BlockX0(int x) const { return x * ratio; }
    int BlockX1(int x) const { return std::min(inWidth, (x + 1) * ratio); }
};

namespace {

float FloatAt(const std::uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

bool ByteValid(const LayerInfo& l, std::uint8_t v) { return !l.nodata || static_cast<double>(v) != *l.nodata; }

// The weight of an RGBA node in a colour mean: its alpha, or with alpha from
// a no-data value 1 for a valid node.
double RgbaWeight(const LayerInfo& l, const std::uint8_t* p) {
    if (l.alpha == AlphaSource::NoData) return AlphaMarksNoData(p[3]) ? 0.0 : 1.0;
    return p[3];
}

std::uint8_t RoundByte(double v) { return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

// A byte mean that landed on the no-data value moves to the neighbour on the
// side of the exact mean, so that a valid block stays valid.
std::uint8_t ValidByteMean(const LayerInfo& l, double mean) {
    std::uint8_t v = RoundByte(mean);
    if (!ByteValid(l, v)) v = static_cast<std::uint8_t>((mean < v && v > 0) || v == 255 ? v - 1 : v + 1);
    return v;
}

void NoDataNode(const LayerInfo& l, std::uint8_t* out) {
    switch (l.kind) {
        case LayerKind::Attribute:
            std::memcpy(out, &l.noValue, 4);
            break;
        case LayerKind::Gray:
        case LayerKind::Semantic:
            out[0] = static_cast<std::uint8_t>(l.nodata ? *l.nodata : 0);
            break;
        case LayerKind::Rgba: {
            const auto nd = static_cast<std::uint8_t>(l.alpha == AlphaSource::NoData && l.nodata ? *l.nodata : 0);
            out[0] = out[1] = out[2] = nd;
            out[3] = 0;
            break;
        }
    }
}

bool NodeValid(const LayerInfo& l, const std::uint8_t* p) {
    switch (l.kind) {
        case LayerKind::Attribute:
            return FloatAt(p) != l.noValue;
        case LayerKind::Gray:
        case LayerKind::Semantic:
            return ByteValid(l, p[0]);
        case LayerKind::Rgba:
            return RgbaWeight(l, p) > 0;
    }
    return true;
}

// The most frequent valid node of `count` nodes at `nodes` (bpn bytes each),
// the smallest of equally frequent ones; false when none is valid.
bool ModeOf(const LayerInfo& l, std::vector<std::uint8_t>& nodes, std::size_t count, std::size_t bpn,
            std::uint8_t* out) {
    if (bpn == 1) {
        std::array<std::uint32_t, 256> histogram{};
        int best = -1;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t v = nodes[i];
            if (!ByteValid(l, v)) continue;
            const std::uint32_t n = ++histogram[v];
            if (best < 0 || n > histogram[static_cast<std::size_t>(best)] ||
                (n == histogram[static_cast<std::size_t>(best)] && v < best)) {
                best = v;
            }
        }
        if (best < 0) return false;
        out[0] = static_cast<std::uint8_t>(best);
        return true;
    }
    // Four-byte nodes: sorted by value (attribute) or by their bytes (RGBA).
    std::vector<std::uint32_t> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &nodes[i * 4];
        if (!NodeValid(l, p)) continue;
        std::uint32_t k;
        std::memcpy(&k, p, 4);
        keys.push_back(k);
    }
    if (keys.empty()) return false;
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
        if (l.kind != LayerKind::Attribute) return a < b;
        float fa, fb;
        std::memcpy(&fa, &a, 4);
        std::memcpy(&fb, &b, 4);
        return fa < fb || (fa == fb && a < b);
    };
    std::sort(keys.begin(), keys.end(), less);
    std::size_t bestAt = 0, bestRun = 0;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        if (j - i > bestRun) {
            bestRun = j - i;
            bestAt = i;
        }
        i = j;
    }
    std::memcpy(out, &keys[bestAt], 4);
    return true;
}

}  // namespace

OverviewBuilder::OverviewBuilder(const LayerInfo& layer, Resampling resampling)
    : layer_(layer), resampling_(resampling) {
    if (layer.level != 0) throw Error("", "overviews are built from the full resolution", ErrorKind::BadRequest);
    CheckOverviewFactors(layer.overviewFactors, layer.width, layer.height);
    levels_.resize(static_cast<std::size_t>(layer.StoredBands()));
    finished_.assign(static_cast<std::size_t>(layer.StoredBands()), false);
}

std::vector<std::unique_ptr<OverviewBuilder::Level>> OverviewBuilder::MakeLevels(int b) const {
    const LayerInfo& layer = layer_;
    const Resampling resampling = resampling_;
    const auto bpn = static_cast<std::size_t>(BytesPerNode(layer.kind));
    const int channels = layer.kind == LayerKind::Rgba ? 3 : 1;
    std::vector<std::unique_ptr<Level>> finer;
    for (int k = 1; k < layer.Levels(); ++k) {
        auto lv = std::make_unique<Level>();
        lv->plane = layer.Plane(k, b);
        lv->factor = layer.overviewFactors[static_cast<std::size_t>(k - 1)];
        lv->ratio = lv->factor;
        lv->inWidth = layer.width;
        lv->inHeight = layer.height;
        lv->bpn = bpn;
        for (int j = static_cast<int>(finer.size()) - 1; resampling == Resampling::Average && j >= 0; --j) {
            const Level& p = *finer[static_cast<std::size_t>(j)];
            if (lv->factor % p.factor != 0) continue;
            lv->parent = j;
            lv->ratio = lv->factor / p.factor;
            lv->inWidth = p.plane.width;
            lv->inHeight = p.plane.height;
            break;
        }
        const auto w = static_cast<std::size_t>(lv->plane.width);
        switch (resampling) {
            case Resampling::Average:
                lv->sums.assign(w * static_cast<std::size_t>(channels), 0.0);
                lv->weights.assign(w, 0.0);
                lv->alphas.assign(w, 0.0);
                lv->valid.assign(w, 0);
                break;
            case Resampling::Nearest:
                lv->row.assign(w * bpn, 0);
                break;
            case Resampling::Mode:
                lv->block.assign(static_cast<std::size_t>(lv->factor) * static_cast<std::size_t>(layer.width) * bpn, 0);
                break;
        }
        lv->strip.assign(static_cast<std::size_t>(std::min(layer.tileSize, lv->plane.height)) * w * bpn, 0);
        finer.push_back(std::move(lv));
    }
    return finer;
}

OverviewBuilder::~OverviewBuilder() = default;

std::int64_t OverviewBuilder::TotalTiles() const {
    const LayerInfo& l = layer_;
    return TilesOfAllLevels(l) - static_cast<std::int64_t>(l.StoredBands()) * l.TileRows() * l.TileColumns();
}

void OverviewBuilder::AddRows(int band, const std::uint8_t* rows, int count) {
    if (band < 0 || band >= static_cast<int>(levels_.size())) {
        throw Error("", LayerLabel(layer_.name) + " has no band " + std::to_string(band + 1), ErrorKind::BadRequest);
    }
    const auto fullRowBytes =
        static_cast<std::size_t>(layer_.width) * static_cast<std::size_t>(BytesPerNode(layer_.kind));
    const auto b = static_cast<std::size_t>(band);
    if (count > 0 && finished_[b]) {
        throw Error("", LayerLabel(layer_.name) + ": more rows than the layer has", ErrorKind::BadRequest);
    }
    // A band's levels exist from its first rows to its last.
    auto& levels = levels_[b];
    if (levels.empty() && count > 0) levels = MakeLevels(band);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        Level& lv = *levels[i];
        if (lv.parent >= 0) continue;  // fed by its parent's blocks
        for (int r = 0; r < count; ++r) {
            if (lv.outRow >= lv.plane.height) {
                throw Error("", LayerLabel(layer_.name) + ": more rows than the layer has", ErrorKind::BadRequest);
            }
            FeedFull(lv, rows + static_cast<std::size_t>(r) * fullRowBytes);
            EndInputRow(band, i);
        }
    }
    if (!levels.empty() &&
        std::all_of(levels.begin(), levels.end(), [](const auto& lv) { return lv->outRow == lv->plane.height; })) {
        levels.clear();
        finished_[b] = true;
    }
}

void OverviewBuilder::FeedFull(Level& lv, const std::uint8_t* src) {
    const LayerInfo& l = layer_;
    const int ow = lv.plane.width;
    const std::size_t bpn = lv.bpn;
    switch (resampling_) {
        case Resampling::Average:
            // One loop per layer type: this runs for every full-resolution node.
            for (int x = 0; x < ow; ++x) {
                const auto xs = static_cast<std::size_t>(x);
                const int x0 = lv.BlockX0(x), x1 = lv.BlockX1(x);
                if (l.kind == LayerKind::Attribute) {
                    double sum = 0;
                    std::uint32_t n = 0;
                    for (int fx = x0; fx < x1; ++fx) {
                        const float v = FloatAt(src + static_cast<std::size_t>(fx) * 4);
                        if (v != l.noValue) {
                            sum += v;
                            ++n;
                        }
                    }
                    lv.sums[xs] += sum;
                    lv.valid[xs] += n;
                } else if (l.kind == LayerKind::Rgba) {
                    for (int fx = x0; fx < x1; ++fx) {
                        const std::uint8_t* p = src + static_cast<std::size_t>(fx) * 4;
                        const double w = RgbaWeight(l, p);
                        for (std::size_t c = 0; c < 3; ++c) lv.sums[3 * xs + c] += w * p[c];
                        lv.weights[xs] += w;
                        lv.alphas[xs] += p[3];
                        ++lv.valid[xs];  // nodes seen: the alpha is their mean
                    }
                } else {
                    std::uint32_t sum = 0, n = 0;
                    for (int fx = x0; fx < x1; ++fx) {
                        const std::uint8_t v = src[fx];
                        if (ByteValid(l, v)) {
                            sum += v;
                            ++n;
                        }
                    }
                    lv.sums[xs] += sum;
                    lv.valid[xs] += n;
                }
            }
            break;
        case Resampling::Nearest:
            if (lv.rowsInBlock == lv.BlockHeight() / 2) {
                for (int x = 0; x < ow; ++x) {
                    const int fx = lv.BlockX0(x) + (lv.BlockX1(x) - lv.BlockX0(x)) / 2;
                    std::memcpy(&lv.row[static_cast<std::size_t>(x) * bpn], src + static_cast<std::size_t>(fx) * bpn,
                                bpn);
                }
            }
            break;
        case Resampling::Mode: {
            const std::size_t rowBytes = static_cast<std::size_t>(l.width) * bpn;
            std::memcpy(&lv.block[static_cast<std::size_t>(lv.rowsInBlock) * rowBytes], src, rowBytes);
            break;
        }
    }
}

void OverviewBuilder::FeedParent(Level& lv, const Level& parent) {
    const int channels = layer_.kind == LayerKind::Rgba ? 3 : 1;
    for (int x = 0; x < lv.plane.width; ++x) {
        const auto xs = static_cast<std::size_t>(x);
        for (int px = lv.BlockX0(x); px < lv.BlockX1(x); ++px) {
            const auto ps = static_cast<std::size_t>(px);
            for (int c = 0; c < channels; ++c) {
                lv.sums[xs * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] +=
                    parent.sums[ps * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            }
            lv.weights[xs] += parent.weights[ps];
            lv.alphas[xs] += parent.alphas[ps];
            lv.valid[xs] += parent.valid[ps];
        }
    }
}

void OverviewBuilder::EndInputRow(int band, std::size_t index) {
    auto& levels = levels_[static_cast<std::size_t>(band)];
    Level& lv = *levels[index];
    const LayerInfo& l = layer_;
    if (++lv.rowsInBlock < lv.BlockHeight()) return;

    // The block is complete: its level row goes into the strip.
    const int ow = lv.plane.width;
    const std::size_t bpn = lv.bpn;
    const std::size_t fullRowBytes = static_cast<std::size_t>(l.width) * bpn;
    const int blockH = lv.BlockHeight();
    std::uint8_t* out = &lv.strip[static_cast<std::size_t>(lv.stripRows) * static_cast<std::size_t>(ow) * bpn];
    std::vector<std::uint8_t> gathered;
    for (int x = 0; x < ow; ++x) {
        const auto xs = static_cast<std::size_t>(x);
        std::uint8_t* o = out + xs * bpn;
        switch (resampling_) {
            case Resampling::Average:
                if (l.kind == LayerKind::Rgba) {
                    if (lv.weights[xs] <= 0) {
                        NoDataNode(l, o);
                    } else {
                        for (std::size_t c = 0; c < 3; ++c) o[c] = RoundByte(lv.sums[3 * xs + c] / lv.weights[xs]);
                        o[3] = l.alpha == AlphaSource::NoData ? 255 : RoundByte(lv.alphas[xs] / lv.valid[xs]);
                    }
                } else if (lv.valid[xs] == 0) {
                    NoDataNode(l, o);
                } else if (l.kind == LayerKind::Attribute) {
                    float v = static_cast<float>(lv.sums[xs] / lv.valid[xs]);
                    if (v == l.noValue) v = std::nextafter(v, std::numeric_limits<float>::infinity());
                    std::memcpy(o, &v, 4);
                } else {
                    o[0] = ValidByteMean(l, lv.sums[xs] / lv.valid[xs]);
                }
                break;
            case Resampling::Nearest:
                std::memcpy(o, &lv.row[xs * bpn], bpn);
                break;
            case Resampling::Mode: {
                const int x0 = lv.BlockX0(x), x1 = lv.BlockX1(x);
                const auto bw = static_cast<std::size_t>(x1 - x0);
                gathered.resize(bw * static_cast<std::size_t>(blockH) * bpn);
                for (int by = 0; by < blockH; ++by) {
                    std::memcpy(
                        &gathered[static_cast<std::size_t>(by) * bw * bpn],
                        &lv.block[static_cast<std::size_t>(by) * fullRowBytes + static_cast<std::size_t>(x0) * bpn],
                        bw * bpn);
                }
                if (!ModeOf(l, gathered, bw * static_cast<std::size_t>(blockH), bpn, o)) {
                    // No valid node: the centre node, as nearest gives it.
                    std::memcpy(o, &gathered[(static_cast<std::size_t>(blockH / 2) * bw + bw / 2) * bpn], bpn);
                }
                break;
            }
        }
    }
    // Coarser levels that sum this one's blocks take them before they are cleared.
    for (std::size_t j = index + 1; j < levels.size(); ++j) {
        if (levels[j]->parent != static_cast<int>(index)) continue;
        FeedParent(*levels[j], lv);
        EndInputRow(band, j);
    }
    std::fill(lv.sums.begin(), lv.sums.end(), 0.0);
    std::fill(lv.weights.begin(), lv.weights.end(), 0.0);
    std::fill(lv.alphas.begin(), lv.alphas.end(), 0.0);
    std::fill(lv.valid.begin(), lv.valid.end(), 0u);
    lv.rowsInBlock = 0;
    ++lv.outRow;
    ++lv.stripRows;
    const int tileRow = (lv.outRow - 1) / l.tileSize;
    if (lv.stripRows < lv.plane.TileHeight(tileRow)) return;

    // A row of tiles of the level is complete.
    for (int c = 0; c < lv.plane.TileColumns(); ++c) {
        LevelTile t;
        t.level = lv.plane.level;
        t.band = band;
        t.row = tileRow;
        t.column = c;
        t.width = lv.plane.TileWidth(c);
        t.height = lv.stripRows;
        const std::size_t tileRowBytes = static_cast<std::size_t>(t.width) * bpn;
        t.nodes.resize(tileRowBytes * static_cast<std::size_t>(t.height));
        for (int y = 0; y < t.height; ++y) {
            std::memcpy(&t.nodes[static_cast<std::size_t>(y) * tileRowBytes],
                        &lv.strip[(static_cast<std::size_t>(y) * static_cast<std::size_t>(ow) +
                                   static_cast<std::size_t>(c) * static_cast<std::size_t>(l.tileSize)) *
                                  bpn],
                        tileRowBytes);
        }
        ready_.push_back(std::move(t));
    }
    lv.stripRows = 0;
}

std::vector<LevelTile> OverviewBuilder::TakeTiles() {
    std::vector<LevelTile> out = std::move(ready_);
    ready_.clear();
    return out;
}

std::vector<std::uint8_t> ReduceNodes(const LayerInfo& layer, const std::uint8_t* nodes, int factor,
                                      Resampling resampling) {
    LayerInfo one = layer;
    one.level = 0;
    one.band = 0;
    one.bands.clear();
    one.overviewFactors = {factor};
    OverviewBuilder builder(one, resampling);
    builder.AddRows(0, nodes, layer.height);
    const LayerInfo plane = one.Plane(1, 0);
    const auto bpn = static_cast<std::size_t>(BytesPerNode(layer.kind));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(plane.width) * static_cast<std::size_t>(plane.height) * bpn);
    for (const LevelTile& t : builder.TakeTiles()) {
        CopyTileIntoRectangle(plane, t.row, t.column, t.nodes.data(), 0, 0, plane.width, plane.height, out.data());
    }
    return out;
}

void PackLevelTiles(std::vector<std::unique_ptr<TileCoder>>& coders, int threads, const std::vector<LevelTile>& tiles,
                    std::vector<StoredTile>& out) {
    out.assign(tiles.size(), StoredTile{});
    RunParallel(threads, tiles.size(), [&](int worker, std::size_t i) {
        const LevelTile& t = tiles[i];
        TileErrors error;
        out[i] =
            coders[static_cast<std::size_t>(worker)]->Pack(t.nodes.data(), t.width, t.height, t.row, t.column, error);
        out[i].level = t.level;
        out[i].band = t.band;
    });
}

namespace {

// The layer's measures with its count of overview builds one up
// ("overview_builds", after the measures of the encode; a measure that is
// no JSON object is replaced by the count alone).
std::string WithOneMoreOverviewBuild(const std::string& measured) {
    auto m = nlohmann::ordered_json::parse(measured, nullptr, false);
    if (!m.is_object()) m = nlohmann::ordered_json::object();
    const auto builds = m.find("overview_builds");
    const std::int64_t done =
        builds != m.end() && builds->is_number_integer() ? builds->get<std::int64_t>() : std::int64_t{0};
    m["overview_builds"] = done < std::numeric_limits<std::int64_t>::max() ? done + 1 : std::int64_t{1};
    return m.dump();
}

}  // namespace

LayerInfo RebuildOverviews(const std::string& storePath, const std::string& layerName, const std::vector<int>& factors,
                           Resampling resampling, int threads, const std::function<void(double)>& progress) {
    CaptureCodecMessages();
    WriteOptions options;
    WriteTransaction transaction(storePath, {}, options);
    try {
        TileStore& store = transaction.store();
        std::optional<LayerInfo> found = store.FindLayer(layerName);
        if (!found) throw Error(storePath, "no " + LayerLabel(layerName), ErrorKind::Unmet);
        CheckStoredBands(store, *found);
        CheckOverviewFactors(factors, found->width, found->height);
        // Levels that go (gdaladdo -clean) give their space back to the file.
        for (int f : found->overviewFactors) {
            if (std::find(factors.begin(), factors.end(), f) == factors.end()) transaction.CompactAfterCommit();
        }
        store.ReplaceOverviews(found->id, factors);
        // Levels built again with the factors they had leave that row as it
        // was, and a reader of the old levels would go on in the new ones,
        // mixing two builds. The count of builds changes the row: its check
        // then tells the reader that the layer was replaced while it read.
        store.SetMeasured(found->id, WithOneMoreOverviewBuild(found->measured), found->nodata);
        LayerInfo layer = *store.FindLayer(layerName);  // the row as it is now, with its new check
        if (!factors.empty()) {
            OverviewBuilder builder(layer, resampling);
            const std::int64_t total = builder.TotalTiles();
            std::int64_t written = 0;
            const int workers = WorkerThreads(threads, layer, 0);
            std::vector<std::unique_ptr<TileCoder>> coders;
            for (int t = 0; t < workers; ++t) coders.push_back(std::make_unique<TileCoder>(layer));
            std::vector<StoredTile> packed;
            for (int b = 0; b < layer.StoredBands(); ++b) {
                const LayerInfo full = layer.Plane(0, b);
                DecodeWindowInStrips(store, full, Window::Of(full), threads,
                                     [&](int, int rows, std::vector<std::uint8_t>& nodes, std::int64_t) {
                                         builder.AddRows(b, nodes.data(), rows);
                                         const std::vector<LevelTile> tiles = builder.TakeTiles();
                                         try {
                                             PackLevelTiles(coders, workers, tiles, packed);
                                         } catch (const TileError& e) {
                                             throw e.About(storePath);
                                         }
                                         for (const StoredTile& t : packed) store.InsertTile(layer.id, t);
                                         written += static_cast<std::int64_t>(packed.size());
                                         if (progress) progress(total > 0 ? static_cast<double>(written) / total : 1.0);
                                     });
            }
        }
        transaction.Commit();
        return layer;
    } catch (const Error& e) {
        throw e.Noting(transaction.Abandon());
    } catch (const std::bad_alloc&) {
        throw Error(storePath, "out of memory" + transaction.Abandon());
    }
}

}  // namespace wavetile::wts
