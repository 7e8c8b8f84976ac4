#include "support/SampleData.hpp"

#include <gdal_priv.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#ifndef WAVETILE_SHARED_DATA_DIR
// A relative default is resolved against the working directory of the process. The build can
// define another path.
#define WAVETILE_SHARED_DATA_DIR "../shared/data"
#endif

namespace wavetile::testing {

namespace {

void RegisterGdal() {
    // GDAL's drivers must be registered before the first open. The once flag keeps this to a
    // single run even when several threads open files together.
    static std::once_flag once;
    std::call_once(once, [] {
        GDALAllRegister();
        // GDAL's own error output is silenced, so failures show only in the return values.
        CPLSetErrorHandler(CPLQuietErrorHandler);
    });
}

// A dataset from GDALOpen has to be released with GDALClose, so the smart pointer gets this
// deleter.
struct DatasetCloser {
    void operator()(GDALDataset* ds) const { GDALClose(ds); }
};

std::unique_ptr<GDALDataset, DatasetCloser> Open(const std::string& path) {
    if (path.empty()) return nullptr;
    RegisterGdal();
    return std::unique_ptr<GDALDataset, DatasetCloser>(static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly)));
}

}  // namespace

std::string SharedDataDir() {
    std::filesystem::path dir = WAVETILE_SHARED_DATA_DIR;
    // The environment variable wins over the built-in path. If it names no directory the result is
    // empty; the built-in path is not tried again.
    if (const char* env = std::getenv("WAVETILE_SHARED_DATA")) dir = env;
    // With an error code the check returns false on a file system error instead of throwing.
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) ? dir.string() : std::string();
}

std::string SharedRaster(const std::string& fileName) {
    const std::string dir = SharedDataDir();
    if (dir.empty()) return {};
    const auto path = std::filesystem::path(dir) / fileName;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? path.string() : std::string();
}

std::optional<FloatRaster> ReadFloatBand(const std::string& path, int band) {
    auto ds = Open(path);
    // Bands are counted from 1, as in GDAL.
    if (!ds || band < 1 || band > ds->GetRasterCount()) return std::nullopt;
    GDALRasterBand* b = ds->GetRasterBand(band);
    FloatRaster r;
    r.width = ds->GetRasterXSize();
    r.height = ds->GetRasterYSize();
    // The width is widened before multiplying, so a large raster does not overflow int.
    r.values.resize(static_cast<std::size_t>(r.width) * r.height);
    // GDAL converts the stored type to float while reading. The two zero spacings mean tightly
    // packed values, row after row.
    if (b->RasterIO(GF_Read, 0, 0, r.width, r.height, r.values.data(), r.width, r.height, GDT_Float32, 0, 0) !=
        CE_None) {
        return std::nullopt;
    }
    int has = 0;
    // The value means something only when hasNoData is true; GDAL reports that through the flag.
    r.noData = b->GetNoDataValue(&has);
    r.hasNoData = has != 0;
    return r;
}

std::optional<ByteRaster> ReadByteRaster(const std::string& path) {
    auto ds = Open(path);
    if (!ds || ds->GetRasterCount() < 1) return std::nullopt;
    ByteRaster r;
    r.width = ds->GetRasterXSize();
    r.height = ds->GetRasterYSize();
    r.bands = ds->GetRasterCount();
    r.pixels.resize(static_cast<std::size_t>(r.width) * r.height * r.bands);
    if (ds->RasterIO(GF_Read, 0, 0, r.width, r.height, r.pixels.data(), r.width, r.height, GDT_Byte, r.bands, nullptr,
                     r.bands, static_cast<GSpacing>(r.width) * r.bands, 1, nullptr) != CE_None) {
        return std::nullopt;
    }
    int has = 0;
    r.noData = ds->GetRasterBand(1)->GetNoDataValue(&has);
    r.hasNoData = has != 0;
    return r;
}

std::optional<ByteRaster> ReadRGBA(const std::string& path) {
    auto src = ReadByteRaster(path);
    // At least three bands are needed, so a gray raster gives nullopt. Bands after the fourth are
    // ignored.
    if (!src || src->bands < 3) return std::nullopt;
    ByteRaster r;
    r.width = src->width;
    r.height = src->height;
    r.bands = 4;
    const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
    r.pixels.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &src->pixels[i * src->bands];
        std::uint8_t* q = &r.pixels[i * 4];
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
        if (src->bands >= 4) {
            q[3] = p[3];
        } else {
            // Without an alpha band, a pixel is transparent only if all three colours equal the
            // marker. With marker 0, the pixel (0, 0, 5) stays opaque.
            const bool empty = src->hasNoData && p[0] == src->noData && p[1] == src->noData && p[2] == src->noData;
            q[3] = empty ? 0 : 255;
        }
    }
    return r;
}

std::vector<float> CutTile(const FloatRaster& r, int x0, int y0, int w, int h) {
    w = std::max(0, std::min(w, r.width - x0));
    h = std::max(0, std::min(h, r.height - y0));
    std::vector<float> tile(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        std::copy_n(&r.values[static_cast<std::size_t>(y0 + y) * r.width + x0], w,
                    &tile[static_cast<std::size_t>(y) * w]);
    }
    return tile;
}

std::vector<std::uint8_t> CutTile(const ByteRaster& r, int x0, int y0, int w, int h) {
    w = std::max(0, std::min(w, r.width - x0));
    h = std::max(0, std::min(h, r.height - y0));
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(w) * h * r.bands);
    for (int y = 0; y < h; ++y) {
        // Offset and length are both scaled by the band count, so whole pixels are copied and the
        // interleaving is kept.
        std::copy_n(&r.pixels[(static_cast<std::size_t>(y0 + y) * r.width + x0) * r.bands],
                    static_cast<std::size_t>(w) * r.bands, &tile[static_cast<std::size_t>(y) * w * r.bands]);
    }
    return tile;
}

const std::vector<std::string>& ElevationRasters() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<std::string> files = {"dem_pysheds_int16.tif", "dem_luxembourg_int16.tif",
                                                   "dem_pysheds_bilinear_float32.tif"};
    return files;
}

const std::vector<std::string>& ImageRasters() {
    static const std::vector<std::string> files = {"landsat_rgb_byte.tif",       "aerial_rgba_byte.tif",
                                                   "hillshade_gray_byte.tif",    "gravel_gray.png",
                                                   "landcover_classes_byte.tif", "camera_gray.png"};
    return files;
}

}  // namespace wavetile::testing
