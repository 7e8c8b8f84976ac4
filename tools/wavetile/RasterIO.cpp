#include "RasterIO.hpp"

#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "ToolError.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Output

GDALDriver* OutputDriver(const std::string& path, const std::string& format) {
    wts::InitGdal();
    GDALDriverManager* dm = GetGDALDriverManager();
    auto canWrite = [](GDALDriver* d) {
        return d && d->GetMetadataItem(GDAL_DCAP_RASTER) &&
               (d->GetMetadataItem(GDAL_DCAP_CREATE) || d->GetMetadataItem(GDAL_DCAP_CREATECOPY));
    };
    if (!format.empty()) {
        GDALDriver* d = dm->GetDriverByName(format.c_str());
        if (!canWrite(d)) throw UsageError("--of " + format + ": not a GDAL raster format that can be written");
        return d;
    }
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (ext.empty()) return dm->GetDriverByName("GTiff");
    for (int i = 0; i < dm->GetDriverCount(); ++i) {
        GDALDriver* d = dm->GetDriver(i);
        if (!canWrite(d)) continue;
        const char* exts = d->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!exts) continue;
        const CPLStringList list(CSLTokenizeString(exts));
        for (int j = 0; j < list.size(); ++j) {
            if (EQUAL(list[j], ext.c_str())) return d;
        }
    }
    throw ToolError(path, "no GDAL format writes files ending in ." + ext + " (name one with --of)");
}

std::string TemporarySibling(const std::string& path) {
    const fs::path p(path);
    const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    return (dir / (".wavetile-" + std::to_string(::getpid()) + "-" + p.filename().string())).string();
}

namespace {
// The files GDAL wrote for `tempPath`: the file itself and its side-cars.
std::vector<fs::path> TemporaryFiles(const std::string& tempPath) {
    std::vector<fs::path> out;
    const fs::path t(tempPath);
    const std::string prefix = t.filename().string();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(t.has_parent_path() ? t.parent_path() : fs::path("."), ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(e.path());
    }
    return out;
}
}  // namespace

void MoveTemporaryIntoPlace(const std::string& tempPath, const std::string& path) {
    const std::string prefix = fs::path(tempPath).filename().string();
    for (const fs::path& f : TemporaryFiles(tempPath)) {
        const std::string rest = f.filename().string().substr(prefix.size());
        std::error_code ec;
        fs::rename(f, path + rest, ec);
        if (ec) {
            RemoveTemporary(tempPath);
            throw ToolError(path, "cannot move the written file into place: " + ec.message());
        }
    }
}

void RemoveTemporary(const std::string& tempPath) {
    for (const fs::path& f : TemporaryFiles(tempPath)) {
        std::error_code ec;
        fs::remove(f, ec);
    }
}

RasterSink::RasterSink(const OutputTarget& output, const wts::LayerInfo& layer, int xoff, int yoff, int width,
                       int height)
    : output_(output), layer_(layer), width_(width), height_(height) {
    driver_ = OutputDriver(output.path, output.format);
    GDALDataType type = wts::LayerDataType(layer);
    if (!output.dataType.empty()) {
        type = GDALGetDataTypeByName(output.dataType.c_str());
        if (type == GDT_Unknown) throw UsageError("--ot " + output.dataType + ": not a GDAL data type");
    }
    const int bands = layer.OutputBands();
    tempPath_ = TemporarySibling(output.path);
    viaMemory_ = driver_->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr;
    CPLStringList options;
    for (const std::string& o : output.options) options.AddString(o.c_str());
    CPLErrorReset();
    if (viaMemory_) {
        GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
        ds_ = mem->Create("", width, height, bands, type, nullptr);
    } else {
        ds_ = driver_->Create(tempPath_.c_str(), width, height, bands, type, options.List());
    }
    if (!ds_) {
        RemoveTemporaries();
        throw ToolError(output.path, "cannot create the output (" + wts::GdalReason("GDAL refused") + ")");
    }
    if (layer.geoTransform) {
        std::array<double, 6> g = *layer.geoTransform;
        g[0] += xoff * g[1] + yoff * g[2];
        g[3] += xoff * g[4] + yoff * g[5];
        ds_->SetGeoTransform(g.data());
    }
    OGRSpatialReference srs;
    if (wts::LayerSpatialRef(layer, srs)) ds_->SetSpatialRef(&srs);
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds_->GetRasterBand(b);
        if (layer.nodata && !(layer.kind == wts::LayerKind::Rgba && b == 4)) band->SetNoDataValue(*layer.nodata);
        if (!layer.description.empty() && bands == 1) band->SetDescription(layer.description.c_str());
        if (layer.kind == wts::LayerKind::Rgba) band->SetColorInterpretation(wts::LayerColorInterp(layer, b));
    }
    if (const auto ct = wts::LayerColorTable(layer)) ds_->GetRasterBand(1)->SetColorTable(ct.get());
    CPLErrorReset();
}

RasterSink::~RasterSink() {
    if (ds_) GDALClose(ds_);
    ds_ = nullptr;
    if (!committed_) RemoveTemporaries();
}

void RasterSink::RemoveTemporaries() { RemoveTemporary(tempPath_); }

void RasterSink::WriteRows(int y, int rows, std::vector<std::uint8_t>& raw) {
    const std::size_t nodes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(rows);
    CPLErr err = CE_None;
    layer_.ToOutputValues(raw.data(), nodes);
    if (layer_.kind == wts::LayerKind::Attribute) {
        // Written from doubles: GDAL rounds floats to integers in float
        // arithmetic, which moves odd values beyond 2^23 by one.
        wide_.resize(nodes);
        for (std::size_t i = 0; i < nodes; ++i) {
            float f;
            std::memcpy(&f, &raw[4 * i], 4);
            wide_[i] = f;
        }
        err = ds_->GetRasterBand(1)->RasterIO(GF_Write, 0, y, width_, rows, wide_.data(), width_, rows, GDT_Float64,
                                              0, 0, nullptr);
    } else if (layer_.kind == wts::LayerKind::Rgba) {
        const int bands = ds_->GetRasterCount();
        int map[4] = {1, 2, 3, 4};
        err = ds_->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Byte, bands, map, 4,
                            static_cast<GSpacing>(width_) * 4, 1, nullptr);
    } else {
        err = ds_->GetRasterBand(1)->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Byte, 0, 0,
                                              nullptr);
    }
    if (err != CE_None) throw ToolError(output_.path, "cannot write (" + wts::GdalReason("write error") + ")");
}

void RasterSink::Commit() {
    CPLErrorReset();
    if (viaMemory_) {
        CPLStringList options;
        for (const std::string& o : output_.options) options.AddString(o.c_str());
        GDALDataset* out = driver_->CreateCopy(tempPath_.c_str(), ds_, FALSE, options.List(), nullptr, nullptr);
        if (!out) throw ToolError(output_.path, "cannot write the output (" + wts::GdalReason("GDAL refused") + ")");
        GDALClose(out);
        if (CPLGetLastErrorType() == CE_Failure) {
            throw ToolError(output_.path, "cannot write (" + wts::GdalReason("write error") + ")");
        }
    }
    GDALClose(ds_);
    ds_ = nullptr;
    if (CPLGetLastErrorType() == CE_Failure) {
        throw ToolError(output_.path, "cannot write (" + wts::GdalReason("write error") + ")");
    }
    MoveTemporaryIntoPlace(tempPath_, output_.path);
    committed_ = true;
}

}  // namespace wavetile::cli
