#include "MapTiles.hpp"

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <gdalwarper.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/TileMeasure.hpp"
#include "wts/Error.hpp"
#include "wts/LayerReader.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::cli {

namespace {

using Rgb = std::array<std::uint8_t, 3>;
using Frame = std::array<double, 6>;

// The colour ramp of attribute layers, from the low end to the high end (viridis).
constexpr std::array<Rgb, 8> kRamp{{{68, 1, 84},
                                    {70, 50, 127},
                                    {54, 92, 141},
                                    {39, 127, 142},
                                    {31, 161, 135},
                                    {74, 194, 109},
                                    {159, 218, 58},
                                    {253, 231, 37}}};
// Tile errors: exact tiles; the mean relative error over the layer's target
// from 0 to 1 (the end colour up to what the codec promises); tiles beyond
// the promise.
constexpr Rgb kHeatExact{69, 117, 180};
constexpr std::array<Rgb, 3> kHeat{{{26, 152, 80}, {254, 224, 139}, {215, 48, 39}}};
constexpr Rgb kHeatOver{118, 42, 131};
constexpr std::uint8_t kHeatAlpha = 170;
// Decoded minus source, from minus to plus the layer's difference scale;
// nodes that are no-data in one of the two only; nodes of another class.
constexpr std::array<Rgb, 3> kDifference{{{33, 102, 172}, {247, 247, 247}, {178, 24, 43}}};
constexpr Rgb kMismatch{255, 0, 255};
constexpr Rgb kClassChanged{0, 0, 0};
constexpr std::uint8_t kDifferenceAlpha = 220;
// Class colours of semantic layers without a palette.
constexpr std::array<Rgb, 12> kClasses{{{166, 206, 227},
                                        {31, 120, 180},
                                        {178, 223, 138},
                                        {51, 160, 44},
                                        {251, 154, 153},
                                        {227, 26, 28},
                                        {253, 191, 111},
                                        {255, 127, 0},
                                        {202, 178, 214},
                                        {106, 61, 154},
                                        {255, 255, 153},
                                        {177, 89, 40}}};

// The colour at t (clamped to 0 .. 1) of evenly spaced stops, linearly between them.
template <std::size_t N>
Rgb Interpolate(const std::array<Rgb, N>& stops, double t) {
    t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0);
    const double p = t * static_cast<double>(N - 1);
    const std::size_t i = std::min(static_cast<std::size_t>(p), N - 2);
    const double f = p - static_cast<double>(i);
    Rgb c{};
    for (std::size_t k = 0; k < 3; ++k) {
        c[k] = static_cast<std::uint8_t>(std::lround(stops[i][k] + f * (stops[i + 1][k] - stops[i][k])));
    }
    return c;
}

void Put(std::uint8_t* rgba, const Rgb& c, std::uint8_t alpha) {
    rgba[0] = c[0];
    rgba[1] = c[1];
    rgba[2] = c[2];
    rgba[3] = alpha;
}

float FloatAt(const std::uint8_t* raw, std::size_t node) {
    float v;
    std::memcpy(&v, raw + 4 * node, 4);
    return v;
}

bool ValidValue(const wts::LayerInfo& l, float v) { return std::isfinite(v) && v != l.noValue; }
bool ByteNoData(const wts::LayerInfo& l, std::uint8_t v) { return l.nodata && *l.nodata == v; }

// The frame of map tile z/x/y: Web Mercator metres, or the own grid's
// (column, -row) at 2^(offset - z) nodes per pixel.
Frame TileFrame(const MapLayer& layer, const TileAddress& t) {
    if (layer.grid == MapGrid::WebMercator) {
        const double size = 2 * kMercatorHalfWorld / std::ldexp(1.0, t.z);
        return {-kMercatorHalfWorld + static_cast<double>(t.x) * size,
                size / kMapTileSide,
                0,
                kMercatorHalfWorld - static_cast<double>(t.y) * size,
                0,
                -size / kMapTileSide};
    }
    const double pixel = std::ldexp(1.0, layer.zoomOffset - t.z);
    return {static_cast<double>(t.x) * kMapTileSide * pixel,  pixel, 0,
            -static_cast<double>(t.y) * kMapTileSide * pixel, 0,     -pixel};
}

const char* WktOrNull(const std::string& wkt) { return wkt.empty() ? nullptr : wkt.c_str(); }

struct Transformer {
    void* arg = nullptr;
    Transformer(const std::string& srcWkt, const Frame& src, const std::string& dstWkt, const Frame& dst)
        : arg(GDALCreateGenImgProjTransformer3(WktOrNull(srcWkt), src.data(), WktOrNull(dstWkt), dst.data())) {}
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;
    ~Transformer() {
        if (arg) GDALDestroyGenImgProjTransformer(arg);
    }
};

// The nodes of `level` (in frame `source`) that map tile frame `tile`
// covers, `margin` nodes more on every side, within the level; nothing when
// the tile misses the level.
std::optional<wts::Window> WindowOf(const wts::LayerInfo& level, const Frame& source, const std::string& sourceWkt,
                                    const Frame& tile, const std::string& tileWkt, int margin) {
    Transformer t(sourceWkt, source, tileWkt, tile);
    if (!t.arg) throw wts::Error("", "cannot place the map tile (" + wts::GdalReason("no transformation") + ")");
    constexpr int kSteps = 16;
    std::vector<double> x, y, z;
    for (int i = 0; i <= kSteps; ++i) {
        for (int j = 0; j <= kSteps; ++j) {
            x.push_back(static_cast<double>(j) * kMapTileSide / kSteps);
            y.push_back(static_cast<double>(i) * kMapTileSide / kSteps);
        }
    }
    z.assign(x.size(), 0.0);
    std::vector<int> ok(x.size(), 0);
    GDALGenImgProjTransform(t.arg, TRUE, static_cast<int>(x.size()), x.data(), y.data(), z.data(), ok.data());
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!ok[i] || !std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        x0 = std::min(x0, x[i]);
        x1 = std::max(x1, x[i]);
        y0 = std::min(y0, y[i]);
        y1 = std::max(y1, y[i]);
    }
    if (!(x0 <= x1)) return std::nullopt;
    const auto clampTo = [](double v, int size) {
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size)));
    };
    const int left = clampTo(std::floor(x0) - margin, level.width),
              right = clampTo(std::ceil(x1) + margin, level.width);
    const int top = clampTo(std::floor(y0) - margin, level.height),
              bottom = clampTo(std::ceil(y1) + margin, level.height);
    if (left >= right || top >= bottom) return std::nullopt;
    return wts::Window{left, top, right - left, bottom - top};
}

GDALDriver* Driver(const char* name) {
    GDALDriver* d = GetGDALDriverManager()->GetDriverByName(name);
    if (!d) throw wts::Error("", std::string("GDAL lacks its ") + name + " driver");
    return d;
}

wts::DatasetPtr MemoryRgba(int width, int height) {
    wts::DatasetPtr d(Driver("MEM")->Create("", width, height, 4, GDT_Byte, nullptr));
    if (!d) throw wts::Error("", "cannot draw the map tile (" + wts::GdalReason("out of memory") + ")");
    return d;
}

std::string EncodePng(GDALDataset& picture) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string name = "/vsimem/wavetile-serve-" + std::to_string(counter++) + ".png";
    GDALDataset* out = Driver("PNG")->CreateCopy(name.c_str(), &picture, FALSE, nullptr, nullptr, nullptr);
    if (!out) throw wts::Error("", "cannot encode the map tile (" + wts::GdalReason("PNG driver refused") + ")");
    GDALClose(out);
    vsi_l_offset length = 0;
    GByte* bytes = VSIGetMemFileBuffer(name.c_str(), &length, TRUE);
    std::string png(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    CPLFree(bytes);
    VSIUnlink((name + ".aux.xml").c_str());
    return png;
}

// Warps the RGBA picture of a window (frame `source`) into the map tile
// (frame `tile`), nearest pixel and the approximation gdalwarp makes, and
// encodes it. Pixels no node covers stay transparent.
std::string WarpToPng(const std::vector<std::uint8_t>& rgba, const wts::Window& win, const Frame& source,
                      const std::string& sourceWkt, const Frame& tile, const std::string& tileWkt) {
    wts::DatasetPtr src = MemoryRgba(win.width, win.height);
    wts::DatasetPtr dst = MemoryRgba(kMapTileSide, kMapTileSide);
    if (src->RasterIO(GF_Write, 0, 0, win.width, win.height, const_cast<std::uint8_t*>(rgba.data()), win.width,
                      win.height, GDT_Byte, 4, nullptr, 4, static_cast<GSpacing>(win.width) * 4, 1,
                      nullptr) != CE_None) {
        throw wts::Error("", "cannot draw the map tile (" + wts::GdalReason("write refused") + ")");
    }
    Transformer exact(sourceWkt, source, tileWkt, tile);
    if (!exact.arg) throw wts::Error("", "cannot place the map tile (" + wts::GdalReason("no transformation") + ")");
    void* approx = GDALCreateApproxTransformer(GDALGenImgProjTransform, exact.arg, 0.125);
    GDALWarpOptions* o = GDALCreateWarpOptions();
    o->hSrcDS = GDALDataset::ToHandle(src.get());
    o->hDstDS = GDALDataset::ToHandle(dst.get());
    o->nBandCount = 4;
    o->panSrcBands = static_cast<int*>(CPLMalloc(4 * sizeof(int)));
    o->panDstBands = static_cast<int*>(CPLMalloc(4 * sizeof(int)));
    for (int b = 0; b < 4; ++b) o->panSrcBands[b] = o->panDstBands[b] = b + 1;
    o->eResampleAlg = GRA_NearestNeighbour;
    o->pfnTransformer = GDALApproxTransform;
    o->pTransformerArg = approx;
    CPLErr err = CE_Failure;
    {
        GDALWarpOperation warp;
        if (warp.Initialize(o) == CE_None) err = warp.ChunkAndWarpImage(0, 0, kMapTileSide, kMapTileSide);
    }
    GDALDestroyApproxTransformer(approx);
    GDALDestroyWarpOptions(o);
    if (err != CE_None) throw wts::Error("", "cannot warp the map tile (" + wts::GdalReason("warp failed") + ")");
    return EncodePng(*dst);
}

Frame Shifted(const Frame& f, int column, int row) {
    return {f[0] + column * f[1] + row * f[2], f[1], f[2], f[3] + column * f[4] + row * f[5], f[4], f[5]};
}

Frame Scaled(const Frame& f, int factor) {
    return {f[0], f[1] * factor, f[2] * factor, f[3], f[4] * factor, f[5] * factor};
}

// Light from the north-west, 45 degrees high (Horn's slope and aspect), as
// a factor on the colour: 1 on flat ground, more on slopes facing the light,
// less on those facing away.
double Shade(const wts::LayerInfo& l, const std::uint8_t* raw, int w, int h, int x, int y, double dx, double dy) {
    const auto node = [w](int xx, int yy) {
        return static_cast<std::size_t>(yy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xx);
    };
    const float centre = FloatAt(raw, node(x, y));
    const auto at = [&](int i, int j) {
        const float v = FloatAt(raw, node(std::clamp(x + i, 0, w - 1), std::clamp(y + j, 0, h - 1)));
        return static_cast<double>(ValidValue(l, v) ? v : centre);
    };
    const double dzdx = ((at(1, -1) + 2 * at(1, 0) + at(1, 1)) - (at(-1, -1) + 2 * at(-1, 0) + at(-1, 1))) / (8 * dx);
    const double dzdy = ((at(-1, 1) + 2 * at(0, 1) + at(1, 1)) - (at(-1, -1) + 2 * at(0, -1) + at(1, -1))) / (8 * dy);
    constexpr double kZenith = 45 * M_PI / 180, kAzimuth = 135 * M_PI / 180;  // the sun at 315 degrees from north
    const double slope = std::atan(std::hypot(dzdx, dzdy));
    const double aspect = std::atan2(dzdy, -dzdx);
    const double lit =
        std::cos(kZenith) * std::cos(slope) + std::sin(kZenith) * std::sin(slope) * std::cos(kAzimuth - aspect);
    return 0.3 + 0.7 * std::max(lit, 0.0) / std::cos(kZenith);
}

// The picture of decoded nodes as the layer's kind draws them.
void DrawValues(const MapLayer& m, const SourceLevel& level, const wts::LayerInfo& l,
                const std::vector<std::uint8_t>& raw, const wts::Window& win, bool hillshade, RampEnds ends,
                std::vector<std::uint8_t>& rgba) {
    const RampRange range =
        l.kind == wts::LayerKind::Attribute ? m.ranges[static_cast<std::size_t>(l.band)] : RampRange{};
    const double low = ends == RampEnds::Full ? range.least : range.low;
    const double high = ends == RampEnds::Full ? range.greatest : range.high;
    const std::size_t nodes = static_cast<std::size_t>(win.width) * static_cast<std::size_t>(win.height);
    for (std::size_t i = 0; i < nodes; ++i) {
        std::uint8_t* p = &rgba[4 * i];
        switch (l.kind) {
            case wts::LayerKind::Attribute: {
                const float v = FloatAt(raw.data(), i);
                if (!ValidValue(l, v)) break;
                Rgb c = Interpolate(kRamp, (static_cast<double>(v) - low) / (high - low));
                if (hillshade) {
                    const int x = static_cast<int>(i % static_cast<std::size_t>(win.width));
                    const int y = static_cast<int>(i / static_cast<std::size_t>(win.width));
                    const double s = Shade(l, raw.data(), win.width, win.height, x, y,
                                           m.metresPerNode[0] * level.factor, m.metresPerNode[1] * level.factor);
                    for (std::uint8_t& k : c) k = static_cast<std::uint8_t>(std::clamp(std::lround(k * s), 0L, 255L));
                }
                Put(p, c, 255);
                break;
            }
            case wts::LayerKind::Gray:
                if (!ByteNoData(l, raw[i])) Put(p, Rgb{raw[i], raw[i], raw[i]}, 255);
                break;
            case wts::LayerKind::Rgba:
                std::memcpy(p, &raw[4 * i], 4);
                break;
            case wts::LayerKind::Semantic: {
                const std::array<std::uint8_t, 4> c = ClassColour(l, raw[i]);
                std::memcpy(p, c.data(), 4);
                break;
            }
        }
    }
}

// Three bands' nodes (one after another) as red, green and blue, each
// stretched over its 2nd to 98th percentile; a node no-data in one is clear.
void DrawComposite(const MapLayer& m, const wts::LayerInfo& l, const std::array<int, 3>& bands,
                   const std::vector<std::uint8_t>& raw, const wts::Window& win, std::vector<std::uint8_t>& rgba) {
    const std::size_t nodes = static_cast<std::size_t>(win.width) * static_cast<std::size_t>(win.height);
    for (std::size_t i = 0; i < nodes; ++i) {
        Rgb c{};
        bool valid = true;
        for (std::size_t k = 0; k < 3 && valid; ++k) {
            const float v = FloatAt(raw.data(), k * nodes + i);
            const RampRange& r = m.ranges[static_cast<std::size_t>(bands[k])];
            valid = ValidValue(l, v);
            const double t = (static_cast<double>(v) - r.stretchLow) / (r.stretchHigh - r.stretchLow);
            c[k] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(t, 0.0, 1.0)));
        }
        if (valid) Put(&rgba[4 * i], c, 255);
    }
}

// Every node of the window in the heat colour of its stored tile's measured
// error; nodes of tiles the store lacks stay transparent.
void DrawTileErrors(wts::TileStore& store, const wts::LayerInfo& l, const wts::Window& win,
                    std::vector<std::uint8_t>& rgba) {
    const int ts = l.tileSize;
    store.ForEachTile(
        l, win.yoff / ts, (win.yoff + win.height - 1) / ts, win.xoff / ts, (win.xoff + win.width - 1) / ts,
        [&](wts::StoredTile&& t) {
            const Rgb c = HeatColour(l, t.relErr);
            const int x0 = std::max(win.xoff, t.column * ts),
                      x1 = std::min(win.xoff + win.width, t.column * ts + l.TileWidth(t.column));
            const int y0 = std::max(win.yoff, t.row * ts),
                      y1 = std::min(win.yoff + win.height, t.row * ts + l.TileHeight(t.row));
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) {
                    Put(&rgba[(static_cast<std::size_t>(y - win.yoff) * static_cast<std::size_t>(win.width) +
                               static_cast<std::size_t>(x - win.xoff)) *
                              4],
                        c, kHeatAlpha);
                }
            }
        });
}

// Decoded minus source node by node: exact nodes stay transparent, the
// others in the difference scale over the layer's difference scale;
// no-data in one of the two only is a mismatch, another class a changed class.
void DrawDifference(const MapLayer& m, const std::vector<std::uint8_t>& decoded,
                    const std::vector<std::uint8_t>& source, const wts::Window& win, std::vector<std::uint8_t>& rgba) {
    const wts::LayerInfo& l = m.info;
    const double scale = m.differenceScale;
    const std::size_t nodes = static_cast<std::size_t>(win.width) * static_cast<std::size_t>(win.height);
    for (std::size_t i = 0; i < nodes; ++i) {
        std::uint8_t* p = &rgba[4 * i];
        bool validDecoded = true, validSource = true, changedClass = false;
        double d = 0;
        switch (l.kind) {
            case wts::LayerKind::Attribute: {
                const float a = FloatAt(decoded.data(), i), b = FloatAt(source.data(), i);
                validDecoded = ValidValue(l, a);
                validSource = ValidValue(l, b);
                d = static_cast<double>(a) - static_cast<double>(b);
                break;
            }
            case wts::LayerKind::Gray:
                validDecoded = !ByteNoData(l, decoded[i]);
                validSource = !ByteNoData(l, source[i]);
                d = static_cast<double>(decoded[i]) - static_cast<double>(source[i]);
                break;
            case wts::LayerKind::Rgba:
                validDecoded = decoded[4 * i + 3] >= 128;
                validSource = source[4 * i + 3] >= 128;
                for (std::size_t c = 0; c < 3; ++c) {
                    const double e = static_cast<double>(decoded[4 * i + c]) - static_cast<double>(source[4 * i + c]);
                    if (std::fabs(e) > std::fabs(d)) d = e;
                }
                break;
            case wts::LayerKind::Semantic:
                validDecoded = !ByteNoData(l, decoded[i]);
                validSource = !ByteNoData(l, source[i]);
                changedClass = validDecoded && validSource && decoded[i] != source[i];
                break;
        }
        if (changedClass) {
            Put(p, kClassChanged, kDifferenceAlpha);
        } else if (validDecoded != validSource) {
            Put(p, kMismatch, kDifferenceAlpha);
        } else if (validDecoded && d != 0) {
            Put(p, Interpolate(kDifference, (d / scale + 1) / 2), kDifferenceAlpha);
        }
    }
}

std::vector<std::uint8_t> Decode(wts::TileStore& store, const wts::LayerInfo& l, const wts::Window& win) {
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(win.width) * static_cast<std::size_t>(win.height) *
                                  static_cast<std::size_t>(wts::BytesPerNode(l.kind)));
    wts::DecodeWindow(store, l, win, 1, raw.data());
    return raw;
}

}  // namespace

std::optional<TileStyle> TileStyleFromName(const std::string& name) {
    for (TileStyle s : {TileStyle::Values, TileStyle::Hillshade, TileStyle::Errors, TileStyle::Difference}) {
        if (name == TileStyleName(s)) return s;
    }
    return std::nullopt;
}

const char* TileStyleName(TileStyle style) {
    switch (style) {
        case TileStyle::Values:
            return "values";
        case TileStyle::Hillshade:
            return "hillshade";
        case TileStyle::Errors:
            return "errors";
        case TileStyle::Difference:
            return "difference";
    }
    return "values";
}

std::array<std::uint8_t, 3> HeatColour(const wts::LayerInfo& l, double relErr) {
    if (relErr <= 0) return kHeatExact;
    const double q = l.lossy && l.relErr > 0 ? relErr / l.relErr : 1;
    return q >= Velmora::Pontix::Core::SpatialAPI::AcceptedRelErrFactor() ? kHeatOver : Interpolate(kHeat, q);
}

void CheckTile(const MapLayer& m, TileStyle style, const TileAddress& t) {
    if (t.z < m.minZoom || t.z > m.maxZoom) {
        throw RequestError(404, "no map tile at zoom " + std::to_string(t.z) + ": the layer is drawn at zooms " +
                                    std::to_string(m.minZoom) + " to " + std::to_string(m.maxZoom));
    }
    std::int64_t columns = std::int64_t{1} << t.z, rows = columns;
    if (m.grid == MapGrid::Own) {
        const double side = kMapTileSide * std::ldexp(1.0, m.zoomOffset - t.z);  // nodes per map tile
        columns = static_cast<std::int64_t>(std::ceil(m.info.width / side));
        rows = static_cast<std::int64_t>(std::ceil(m.info.height / side));
    }
    if (t.x >= columns || t.y >= rows) {
        throw RequestError(404, "no map tile " + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" +
                                    std::to_string(t.y) + " (" + std::to_string(columns) + " x " +
                                    std::to_string(rows) + " at that zoom)");
    }
    if ((style == TileStyle::Errors || style == TileStyle::Difference) && t.z < m.overlayMinZoom) {
        throw RequestError(404, "the tile errors and the difference are drawn from zoom " +
                                    std::to_string(m.overlayMinZoom) + " on: zoom in");
    }
    if (t.band < 0 || t.band >= m.info.StoredBands()) {
        throw RequestError(
            404, "no band " + std::to_string(t.band + 1) + ": the layer has " + std::to_string(m.info.StoredBands()));
    }
    if (t.composite) {
        if (style != TileStyle::Values) throw RequestError(404, "an RGB composite is drawn of the values only");
        for (const int b : *t.composite) {
            if (b < 0 || b >= m.info.StoredBands() || m.info.kind != wts::LayerKind::Attribute) {
                throw RequestError(404, "no band " + std::to_string(b + 1) + " of an attribute layer's " +
                                            std::to_string(m.info.StoredBands()) + " for an RGB composite");
            }
        }
    }
    if (style == TileStyle::Hillshade && m.info.kind != wts::LayerKind::Attribute) {
        throw RequestError(404, "a hillshade is drawn for attribute layers only");
    }
    if (style == TileStyle::Difference && m.sourcePath.empty()) {
        throw RequestError(404, "the layer's source raster is not readable: no difference to draw");
    }
}

std::string DrawTile(wts::TileStore& store, const MapLayer& m, TileStyle style, const TileAddress& t, RampEnds ends) {
    // The difference is taken against the source's own nodes, and the errors
    // are those of the layer's own tiles: both at level 0.
    const bool full = style == TileStyle::Difference || style == TileStyle::Errors;
    const SourceLevel& level = full ? m.levels.front() : ChooseLevel(m, std::exp2(m.nativeZoom - t.z));
    const wts::LayerInfo plane = BandOf(m, level, t.band);
    const Frame frame = Scaled(m.frame, level.factor);
    const Frame tile = TileFrame(m, t);
    const std::string& tileWkt = m.grid == MapGrid::WebMercator ? MercatorWkt() : m.frameWkt;
    // One node more on every side: the warp's approximation may reach it,
    // and the hillshade needs the neighbours.
    const int margin = style == TileStyle::Hillshade ? 2 : 1;
    const std::optional<wts::Window> win = WindowOf(plane, frame, m.frameWkt, tile, tileWkt, margin);
    if (!win) return EmptyTile();
    if (win->width > kMaxWindowSide || win->height > kMaxWindowSide) {
        throw RequestError(404, "map tile " + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" +
                                    std::to_string(t.y) + " spans more than " + std::to_string(kMaxWindowSide) +
                                    " nodes: zoom in");
    }
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(win->width) * static_cast<std::size_t>(win->height) * 4, 0);
    switch (style) {
        case TileStyle::Values:
        case TileStyle::Hillshade:
            if (t.composite) {
                const std::size_t nodes = static_cast<std::size_t>(win->width) * static_cast<std::size_t>(win->height);
                std::vector<std::uint8_t> raw(3 * nodes * 4);
                for (std::size_t k = 0; k < 3; ++k) {
                    wts::DecodeWindow(store, BandOf(m, level, (*t.composite)[k]), *win, 1, &raw[k * nodes * 4]);
                }
                DrawComposite(m, plane, *t.composite, raw, *win, rgba);
                break;
            }
            DrawValues(m, level, plane, Decode(store, plane, *win), *win, style == TileStyle::Hillshade, ends, rgba);
            break;
        case TileStyle::Errors:
            DrawTileErrors(store, plane, *win, rgba);
            break;
        case TileStyle::Difference: {
            std::vector<std::uint8_t> source;
            try {
                const wts::RasterSource raster(m.sourcePath);
                bool sawNaN = false;
                // The source values rounded to floats as the layer took them: drawn, not checked.
                const wts::LayerPlan plan{m.info, m.sourceBands, true};
                raster.ReadWindow(t.band == 0 ? plan : plan.Plane(t.band), win->xoff, win->yoff, win->width,
                                  win->height, source, sawNaN);
            } catch (const wts::Error& e) {
                throw RequestError(404, std::string("the layer's source raster is no longer readable: ") + e.what());
            }
            DrawDifference(m, Decode(store, plane, *win), source, *win, rgba);
            break;
        }
    }
    return WarpToPng(rgba, *win, Shifted(frame, win->xoff, win->yoff), m.frameWkt, tile, tileWkt);
}

const std::string& EmptyTile() {
    static const std::string png = [] {
        wts::InitGdal();
        wts::DatasetPtr empty = MemoryRgba(kMapTileSide, kMapTileSide);
        return EncodePng(*empty);
    }();
    return png;
}

std::string NodeJson(wts::TileStore& store, const MapLayer& m, double lat, double lng) {
    const wts::LayerInfo& l = m.info;
    double column = lng, row = -lat;
    if (m.grid == MapGrid::WebMercator) {
        OGRSpatialReference layerSrs, degrees;
        wts::LayerSpatialRef(l, layerSrs);
        degrees.importFromEPSG(4326);
        degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        std::unique_ptr<OGRCoordinateTransformation, void (*)(OGRCoordinateTransformation*)> toLayer(
            OGRCreateCoordinateTransformation(&degrees, &layerSrs), OGRCoordinateTransformation::DestroyCT);
        double x = lng, y = lat;
        Frame frame = m.frame;
        double inverse[6];
        if (!toLayer || !toLayer->Transform(1, &x, &y) || !GDALInvGeoTransform(frame.data(), inverse)) {
            return "{\"inside\":false}\n";
        }
        column = inverse[0] + x * inverse[1] + y * inverse[2];
        row = inverse[3] + x * inverse[4] + y * inverse[5];
    }
    if (!(column >= 0 && column < l.width && row >= 0 && row < l.height)) return "{\"inside\":false}\n";
    const int x = static_cast<int>(column), y = static_cast<int>(row);
    const int tileRow = y / l.tileSize, tileColumn = x / l.tileSize;
    std::uint8_t value[4] = {};
    // The node of stored band `band`, with the tile it lies in.
    const auto readNode = [&](int band, std::uint8_t* out) {
        const wts::LayerInfo plane = BandOf(m, m.levels.front(), band);
        std::optional<wts::StoredTile> t = store.ReadTile(plane, tileRow, tileColumn);
        if (!t) {
            throw wts::Error(
                store.path(),
                wts::LayerLabel(l.name) + " " + wts::TileLabel(tileRow, tileColumn) + ": missing from the store",
                wts::ErrorKind::BadData);
        }
        try {
            wts::TileCoder coder(plane);
            coder.UnpackNode(*t, l.TileWidth(tileColumn), l.TileHeight(tileRow), x - tileColumn * l.tileSize,
                             y - tileRow * l.tileSize, out);
        } catch (const wts::TileError& e) {
            throw e.About(store.path());
        }
        return *t;
    };
    const wts::StoredTile tile = readNode(0, value);
    JsonWriter j;
    j.BeginObject();
    j.Field("inside", true).Field("column", x).Field("row", y);
    switch (l.kind) {
        case wts::LayerKind::Attribute: {
            float v;
            std::memcpy(&v, value, 4);
            j.Field("no_data", !ValidValue(l, v));
            if (ValidValue(l, v)) {
                j.Field("value", static_cast<double>(v));
            } else {
                j.Key("value").Null();
            }
            if (l.StoredBands() > 1) {
                j.BeginArray("values");
                for (int b = 0; b < l.StoredBands(); ++b) {
                    std::uint8_t raw[4] = {};
                    if (b == 0) {
                        std::memcpy(raw, value, 4);
                    } else {
                        readNode(b, raw);
                    }
                    std::memcpy(&v, raw, 4);
                    if (ValidValue(l, v)) {
                        j.Value(static_cast<double>(v));
                    } else {
                        j.Null();
                    }
                }
                j.EndArray();
            }
            break;
        }
        case wts::LayerKind::Rgba:
            j.Field("no_data", value[3] == 0);
            j.BeginArray("value").Value(value[0]).Value(value[1]).Value(value[2]).Value(value[3]).EndArray();
            break;
        case wts::LayerKind::Gray:
        case wts::LayerKind::Semantic:
            j.Field("no_data", ByteNoData(l, value[0]));
            j.Field("value", static_cast<int>(value[0]));
            if (l.kind == wts::LayerKind::Semantic) {
                const std::array<std::uint8_t, 4> c = ClassColour(l, value[0]);
                j.BeginArray("colour").Value(c[0]).Value(c[1]).Value(c[2]).Value(c[3]).EndArray();
                const auto named = m.classNames.find(value[0]);
                if (named != m.classNames.end()) j.Field("class_name", named->second);
            }
            break;
    }
    j.BeginObject("tile").Field("row", tileRow).Field("column", tileColumn).EndObject();
    j.Field("kind", wts::RecordKindName(tile.kind)).Field("rel_err", tile.relErr);
    j.Field("max_abs_err", tile.maxAbsErr).Field("repacked", tile.repacked);
    j.EndObject();
    return j.str() + "\n";
}

std::array<std::uint8_t, 4> ClassColour(const wts::LayerInfo& l, int value) {
    if (ByteNoData(l, static_cast<std::uint8_t>(value))) return {0, 0, 0, 0};
    const auto at = static_cast<std::size_t>(value) * 4;
    if (at + 4 <= l.palette.size()) return {l.palette[at], l.palette[at + 1], l.palette[at + 2], l.palette[at + 3]};
    const Rgb& c = kClasses[static_cast<std::size_t>(value) % kClasses.size()];
    return {c[0], c[1], c[2], 255};
}

void WriteColourScales(JsonWriter& j) {
    const auto colour = [&](const Rgb& c) { j.BeginArray().Value(c[0]).Value(c[1]).Value(c[2]).EndArray(); };
    j.BeginArray("ramp");
    for (const Rgb& c : kRamp) colour(c);
    j.EndArray();
    j.BeginObject("heat");
    j.Key("exact");
    colour(kHeatExact);
    j.BeginArray("stops");
    for (const Rgb& c : kHeat) colour(c);
    j.EndArray();
    j.Key("over");
    colour(kHeatOver);
    j.Field("over_factor", Velmora::Pontix::Core::SpatialAPI::AcceptedRelErrFactor());
    j.Field("alpha", static_cast<int>(kHeatAlpha));
    j.EndObject();
    j.BeginObject("difference");
    j.BeginArray("stops");
    for (const Rgb& c : kDifference) colour(c);
    j.EndArray();
    j.Key("mismatch");
    colour(kMismatch);
    j.Key("class_changed");
    colour(kClassChanged);
    j.Field("alpha", static_cast<int>(kDifferenceAlpha));
    j.EndObject();
}

}  // namespace wavetile::cli
