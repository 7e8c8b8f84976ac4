// The comparison picture: the reference, the result and a heat map of their
// absolute difference side by side, written as PNG through GDAL.
#include <gdal_priv.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "Commands.hpp"
#include "Interrupts.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

namespace {

constexpr int kMaxPanel = 1024;  // longest side of one panel; larger rasters are drawn in blocks
// Enlarging uses whole factors, so only rasters whose longest side is at most 128 grow: 100
// doubles to 200, while 200 stays as it is.
constexpr int kMinPanel = 256;
constexpr int kGap = 8;
constexpr std::array<std::uint8_t, 3> kGapColour{24, 24, 24};
constexpr std::array<std::uint8_t, 3> kNoDataColour{40, 40, 72};
constexpr std::array<std::uint8_t, 3> kMismatchColour{255, 0, 255};

struct Panel {
    int bands = 0;
    std::vector<double> values;  // band-sequential, one per block
    std::vector<std::uint8_t> valid;
};

// The blocks of scale x scale nodes both rasters are drawn in, from their
// full-resolution values (a reduced read would let GDAL decode overviews or
// JPEG at a reduced scale, which differ between two rasters of the same
// values): each block shows its first node, and its error is the largest
// over its nodes valid in both; `mismatch` marks blocks with a node valid
// in one raster only.
struct Blocks {
    Panel a, b;
    std::vector<double> err;
    std::vector<std::uint8_t> mismatch;
};

void ReadStrip(GDALDataset* d, const std::string& path, int bands, int y0, int rows, std::vector<double>& values,
               std::vector<std::uint8_t>& valid) {
    const int w = d->GetRasterXSize();
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(rows);
    values.resize(n * static_cast<std::size_t>(bands));
    valid.assign(n, 1);
    std::vector<std::uint8_t> mask(n);
    for (int b = 0; b < bands; ++b) {
        GDALRasterBand* band = d->GetRasterBand(b + 1);
        if (band->RasterIO(GF_Read, 0, y0, w, rows, &values[n * static_cast<std::size_t>(b)], w, rows, GDT_Float64, 0,
                           0, nullptr) != CE_None ||
            band->GetMaskBand()->RasterIO(GF_Read, 0, y0, w, rows, mask.data(), w, rows, GDT_Byte, 0, 0, nullptr) !=
                CE_None) {
            throw ToolError(path, "cannot read it for the picture (" + wts::GdalReason("read error") + ")");
        }
        for (std::size_t i = 0; i < n; ++i) valid[i] = valid[i] && mask[i] != 0;
    }
}

Blocks ReadBlocks(GDALDataset* a, const std::string& pathA, GDALDataset* b, const std::string& pathB, int bands,
                  int scale) {
    const int w = a->GetRasterXSize(), h = a->GetRasterYSize();
    const int bw = (w + scale - 1) / scale, bh = (h + scale - 1) / scale;
    const std::size_t blocks = static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh);
    Blocks out;
    for (Panel* p : {&out.a, &out.b}) {
        p->bands = bands;
        p->values.resize(blocks * static_cast<std::size_t>(bands));
        p->valid.resize(blocks);
    }
    out.err.assign(blocks, 0.0);
    out.mismatch.assign(blocks, 0);
    std::vector<double> va, vb;
    std::vector<std::uint8_t> oka, okb;
    for (int by = 0; by < bh; ++by) {
        CheckInterrupted(pathB);
        const int y0 = by * scale, rows = std::min(scale, h - y0);
        ReadStrip(a, pathA, bands, y0, rows, va, oka);
        ReadStrip(b, pathB, bands, y0, rows, vb, okb);
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(rows);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t i =
                    static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
                const std::size_t k =
                    static_cast<std::size_t>(by) * static_cast<std::size_t>(bw) + static_cast<std::size_t>(x / scale);
                if (y == 0 && x % scale == 0) {
                    out.a.valid[k] = oka[i];
                    out.b.valid[k] = okb[i];
                    for (int c = 0; c < bands; ++c) {
                        out.a.values[blocks * static_cast<std::size_t>(c) + k] =
                            va[n * static_cast<std::size_t>(c) + i];
                        out.b.values[blocks * static_cast<std::size_t>(c) + k] =
                            vb[n * static_cast<std::size_t>(c) + i];
                    }
                }
                if (oka[i] != okb[i]) {
                    out.mismatch[k] = 1;
                } else if (oka[i]) {
                    for (int c = 0; c < bands; ++c) {
                        const std::size_t j = n * static_cast<std::size_t>(c) + i;
                        const double e = std::fabs(va[j] - vb[j]);
                        if (std::isfinite(e)) out.err[k] = std::max(out.err[k], e);
                    }
                }
            }
        }
    }
    return out;
}

// Each third of the range fills one more channel: 0.5 becomes 1.5, giving red 255, green 128 and
// blue 0.
std::array<std::uint8_t, 3> Heat(double t) {
    // black -> red -> yellow -> white
    t = std::clamp(t, 0.0, 1.0) * 3.0;
    auto c = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    return {c(t), c(t - 1.0), c(t - 2.0)};
}

}  // namespace

double WriteComparisonPicture(const std::string& pathA, const std::string& pathB, const std::string& png) {
    wts::InitGdal();
    wts::DatasetPtr a = wts::OpenRaster(pathA), b = wts::OpenRaster(pathB);
    const int w = a->GetRasterXSize(), h = a->GetRasterYSize();
    const int common = std::min(a->GetRasterCount(), b->GetRasterCount());
    bool bytes = true;
    for (int i = 1; i <= common; ++i) bytes = bytes && a->GetRasterBand(i)->GetRasterDataType() == GDT_Byte;
    const int bands = bytes && common >= 3 ? 3 : 1;
    // Large rasters are sampled down to kMaxPanel, small ones enlarged to kMinPanel.
    const int scale = std::max(1, (std::max(w, h) + kMaxPanel - 1) / kMaxPanel);
    const int enlarge = std::max(1, kMinPanel / std::max(w, h));
    const int bw = (w + scale - 1) / scale, bh = (h + scale - 1) / scale;
    const int pw = bw * enlarge, ph = bh * enlarge;
    const Blocks blocks = ReadBlocks(a.get(), pathA, b.get(), pathB, bands, scale);
    const Panel &pa = blocks.a, &pb = blocks.b;
    const std::size_t n = static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh);

    // Class rasters are drawn with their colour table, single bands with a
    // stretch over the reference's valid values, RGB as it is.
    std::vector<std::array<std::uint8_t, 3>> palette;
    if (bands == 1) {
        if (const GDALColorTable* ct = a->GetRasterBand(1)->GetColorTable()) {
            for (int i = 0; i < ct->GetColorEntryCount(); ++i) {
                const GDALColorEntry* e = ct->GetColorEntry(i);
                palette.push_back({static_cast<std::uint8_t>(std::clamp<short>(e->c1, 0, 255)),
                                   static_cast<std::uint8_t>(std::clamp<short>(e->c2, 0, 255)),
                                   static_cast<std::uint8_t>(std::clamp<short>(e->c3, 0, 255))});
            }
        }
    }
    double lo = 0, hi = 255;
    if (bands == 1) {
        lo = std::numeric_limits<double>::infinity();
        hi = -lo;
        for (std::size_t i = 0; i < n; ++i) {
            if (pa.valid[i] && std::isfinite(pa.values[i])) {
                lo = std::min(lo, pa.values[i]);
                hi = std::max(hi, pa.values[i]);
            }
        }
        if (!(lo < hi)) {
            lo = std::isfinite(lo) ? lo - 1 : 0;
            hi = lo + 2;
        }
    }
    double maxErr = 0;
    for (double e : blocks.err) maxErr = std::max(maxErr, e);

    const int width = 3 * pw + 2 * kGap;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(ph) * 3);
    auto put = [&](int x, int y, const std::array<std::uint8_t, 3>& c) {
        std::uint8_t* q =
            &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
        q[0] = c[0];
        q[1] = c[1];
        q[2] = c[2];
    };
    auto shade = [&](const Panel& p, std::size_t i) {
        std::array<std::uint8_t, 3> c{};
        if (!palette.empty()) {
            const double v = p.values[i];
            if (v >= 0 && v < static_cast<double>(palette.size())) return palette[static_cast<std::size_t>(v)];
            return kMismatchColour;
        }
        for (int k = 0; k < 3; ++k) {
            const double v = p.values[n * static_cast<std::size_t>(bands == 3 ? k : 0) + i];
            const double t = std::isfinite(v) ? (v - lo) / (hi - lo) : 0.0;
            c[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255.0));
        }
        return c;
    };
    for (int y = 0; y < ph; ++y) {
        for (int x = 0; x < width; ++x) put(x, y, kGapColour);
        for (int x = 0; x < pw; ++x) {
            const std::size_t i = static_cast<std::size_t>(y / enlarge) * static_cast<std::size_t>(bw) +
                                  static_cast<std::size_t>(x / enlarge);
            put(x, y, pa.valid[i] ? shade(pa, i) : kNoDataColour);
            put(pw + kGap + x, y, pb.valid[i] ? shade(pb, i) : kNoDataColour);
            std::array<std::uint8_t, 3> heat = kNoDataColour;
            if (blocks.mismatch[i]) {
                heat = kMismatchColour;
            } else if (pa.valid[i]) {
                heat = Heat(maxErr > 0 ? blocks.err[i] / maxErr : 0.0);
            }
            put(2 * (pw + kGap) + x, y, heat);
        }
    }

    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDriver* pngDriver = OutputDriver(png, "");
    wts::DatasetPtr picture(mem->Create("", width, ph, 3, GDT_Byte, nullptr));
    int map[3] = {1, 2, 3};
    if (!picture || picture->RasterIO(GF_Write, 0, 0, width, ph, rgb.data(), width, ph, GDT_Byte, 3, map, 3,
                                      static_cast<GSpacing>(width) * 3, 1, nullptr) != CE_None) {
        throw ToolError(png, "cannot draw the picture (" + wts::GdalReason("GDAL refused") + ")");
    }
    const std::string temp = TemporarySibling(png);
    CPLErrorReset();
    GDALDataset* out = pngDriver->CreateCopy(temp.c_str(), picture.get(), FALSE, nullptr, nullptr, nullptr);
    if (out) GDALClose(out);
    if (!out || CPLGetLastErrorType() == CE_Failure) {
        const std::string reason = wts::GdalReason("GDAL refused");
        RemoveTemporary(temp);
        throw ToolError(png, "cannot write the picture (" + reason + ")");
    }
    MoveTemporaryIntoPlace(temp, png);
    return maxErr;
}

}  // namespace wavetile::cli
