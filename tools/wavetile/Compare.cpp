// wavetile compare: error measures between two rasters of the same size,
// the first taken as the reference.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Commands.hpp"
#include "Interrupts.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

namespace {

void ReadBand(GDALDataset* d, const std::string& path, int band, int y0, int rows, std::vector<double>& values,
              std::vector<std::uint8_t>& mask) {
    const int w = d->GetRasterXSize();
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(rows);
    values.resize(n);
    mask.resize(n);
    GDALRasterBand* b = d->GetRasterBand(band);
    CPLErrorReset();
    if (b->RasterIO(GF_Read, 0, y0, w, rows, values.data(), w, rows, GDT_Float64, 0, 0, nullptr) != CE_None ||
        b->GetMaskBand()->RasterIO(GF_Read, 0, y0, w, rows, mask.data(), w, rows, GDT_Byte, 0, 0, nullptr) != CE_None) {
        throw ToolError(path, "cannot read band " + std::to_string(band) + " (" + wts::GdalReason("read error") + ")");
    }
}

}  // namespace

CompareResult Compare(const CompareOptions& o) {
    wts::DatasetPtr a = wts::OpenRaster(o.a), b = wts::OpenRaster(o.b);
    CompareResult r;
    r.a = o.a;
    r.b = o.b;
    r.width = a->GetRasterXSize();
    r.height = a->GetRasterYSize();
    if (b->GetRasterXSize() != r.width || b->GetRasterYSize() != r.height) {
        throw ToolError(o.b, "is " + std::to_string(b->GetRasterXSize()) + " x " + std::to_string(b->GetRasterYSize()) +
                                 ", " + o.a + " is " + std::to_string(r.width) + " x " + std::to_string(r.height));
    }
    r.bandsA = a->GetRasterCount();
    r.bandsB = b->GetRasterCount();
    r.bands = std::min(r.bandsA, r.bandsB);
    r.bytes = true;
    for (int i = 1; i <= r.bands; ++i) {
        r.bytes = r.bytes && a->GetRasterBand(i)->GetRasterDataType() == GDT_Byte &&
                  b->GetRasterBand(i)->GetRasterDataType() == GDT_Byte;
    }
    constexpr int kRows = 256;
    std::vector<double> va, vb;
    std::vector<std::uint8_t> ma, mb;
    r.bandErrors.resize(static_cast<std::size_t>(r.bands));
    for (int band = 1; band <= r.bands; ++band) {
        wts::ErrorStats& own = r.bandErrors[static_cast<std::size_t>(band - 1)];
        for (int y0 = 0; y0 < r.height; y0 += kRows) {
            CheckInterrupted(o.b);
            const int rows = std::min(kRows, r.height - y0);
            ReadBand(a.get(), o.a, band, y0, rows, va, ma);
            ReadBand(b.get(), o.b, band, y0, rows, vb, mb);
            for (std::size_t i = 0; i < va.size(); ++i) {
                const bool validA = ma[i] != 0, validB = mb[i] != 0;
                if (validA != validB) {
                    ++r.error.noDataMismatches;
                    ++own.noDataMismatches;
                } else if (validA) {
                    r.error.Add(va[i], vb[i]);
                    own.Add(va[i], vb[i]);
                }
            }
        }
    }
    a.reset();
    b.reset();
    if (!o.png.empty()) r.heatScale = WriteComparisonPicture(o.a, o.b, o.png);
    return r;
}

}  // namespace wavetile::cli
