#include "RasterIO.hpp"

#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "ToolError.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Output

namespace {

// The types a driver creates (all when it does not say).
bool Writes(GDALDriver* driver, GDALDataType type) {
    const char* list = driver->GetMetadataItem(GDAL_DMD_CREATIONDATATYPES);
    if (list == nullptr) return true;
    // The list object takes ownership of the tokens and frees them.
    const CPLStringList types(CSLTokenizeString(list));
    return types.FindString(GDALGetDataTypeName(type)) >= 0;
}

std::string WrittenTypes(GDALDriver* driver) {
    const char* list = driver->GetMetadataItem(GDAL_DMD_CREATIONDATATYPES);
    std::string out = list ? list : "";
    std::replace(out.begin(), out.end(), ' ', ',');
    // Turns "Byte,UInt16" into "Byte, UInt16". The search resumes two characters on, past the
    // comma and the space just inserted.
    for (std::size_t p = out.find(','); p != std::string::npos; p = out.find(',', p + 2)) out.insert(p + 1, " ");
    return out;
}

// Whether `type` holds the value `v` (integer types: whole numbers in range).
bool Holds(GDALDataType type, double v) {
    if (!GDALDataTypeIsInteger(type)) {
        return type != GDT_Float32 || !std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max();
    }
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    switch (type) {
        case GDT_Byte:
            return v >= 0 && v <= 255;
        case GDT_UInt16:
            return v >= 0 && v <= 65535;
        case GDT_Int16:
            return v >= -32768 && v <= 32767;
        case GDT_UInt32:
            return v >= 0 && v <= 4294967295.0;
        case GDT_Int32:
            return v >= -2147483648.0 && v <= 2147483647.0;
        case GDT_UInt64:
            return v >= 0 && v < 18446744073709551616.0;
        default:
            return v >= -9223372036854775808.0 && v < 9223372036854775808.0;
    }
}

// " (0 to 255)" for integer types, nothing for the others.
std::string RangeText(GDALDataType type) {
    switch (type) {
        case GDT_Byte:
            return " (0 to 255)";
        case GDT_UInt16:
            return " (0 to 65535)";
        case GDT_Int16:
            return " (-32768 to 32767)";
        case GDT_UInt32:
            return " (0 to 4294967295)";
        case GDT_Int32:
            return " (-2147483648 to 2147483647)";
        default:
            return "";
    }
}

std::string Number(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Writes the metadata items a layer keeps into the output's default domain.
void SetMetadataItems(GDALMajorObject& object, const wts::MetadataItems& items) {
    for (const auto& [key, value] : items) object.SetMetadataItem(key.c_str(), value.c_str());
}

}  // namespace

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
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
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

// The temporary lies in the target's own directory, so the final rename stays within one file
// system. The process id separates concurrent runs, and the original name comes last to keep its
// extension: out/dem.tif becomes out/.wavetile-4242-dem.tif for process 4242.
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
    // With the error code given, a directory that cannot be opened yields an empty list instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(t.has_parent_path() ? t.parent_path() : fs::path("."), ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(e.path());
    }
    return out;
}
}  // namespace

// Whatever follows the temporary name is carried over to the final one, so the side-car
// .wavetile-4242-dem.tif.aux.xml ends up as dem.tif.aux.xml. The names are collected before the
// first rename, so the directory is not changed while it is being listed. The dataset must be
// closed by then.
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
        // Failures are ignored, as this runs while another error is being reported or from the
        // sink's destructor.
        fs::remove(f, ec);
    }
}

RasterSink::RasterSink(const OutputTarget& output, const wts::LayerInfo& layer, int xoff, int yoff, int width,
                       int height)
    : output_(output), layer_(layer), xoff_(xoff), yoff_(yoff), width_(width), height_(height) {
    driver_ = OutputDriver(output.path, output.format);
    const GDALDataType sourceType = wts::LayerDataType(layer);
    const std::string format = driver_->GetDescription();
    if (output.scale && layer.kind != wts::LayerKind::Attribute && layer.kind != wts::LayerKind::Gray) {
        throw UsageError("--scale applies to attribute and gray layers, not to " + wts::LayerLabel(layer.name) + " (" +
                         wts::KindName(layer.kind) + ")");
    }
    GDALDataType type = sourceType;
    if (!output.dataType.empty()) {
        type = GDALGetDataTypeByName(output.dataType.c_str());
        if (type == GDT_Unknown) throw UsageError("--ot " + output.dataType + ": not a GDAL data type");
        if (!Writes(driver_, type)) {
            throw UsageError("--ot " + output.dataType + ": " + format + " writes " + WrittenTypes(driver_) + " only");
        }
    } else if (!Writes(driver_, sourceType)) {
        // A format that cannot hold the source type: the scale's range decides, or the user.
        const std::array<double, 2> to = output.scale ? output.scale->to : std::array<double, 2>{0, 0};
        type = GDT_Unknown;
        for (GDALDataType t : {GDT_Byte, GDT_UInt16, GDT_Int16, GDT_UInt32, GDT_Int32, GDT_Float32, GDT_Float64}) {
            if (output.scale && Writes(driver_, t) && Holds(t, std::min(to[0], to[1])) &&
                Holds(t, std::max(to[0], to[1]))) {
                type = t;
                break;
            }
        }
        if (type == GDT_Unknown) {
            throw ToolError(output.path, format + " cannot hold the " + GDALGetDataTypeName(sourceType) +
                                             " values of " + wts::LayerLabel(layer.name) + " (it writes " +
                                             WrittenTypes(driver_) +
                                             "): give --ot with one of those types or --scale to map the values");
        }
    }
    type_ = type;
    if (output.nodata && layer.kind == wts::LayerKind::Rgba) {
        throw UsageError("--nodata applies to single-band layers, not to " + wts::LayerLabel(layer.name) + " (rgba)");
    }
    if (output.scale) {
        const std::array<double, 2> from = output.scale->from.value_or(std::array<double, 2>{0, 255});
        const std::array<double, 2>& to = output.scale->to;
        const double slope = from[1] != from[0] ? (to[1] - to[0]) / (from[1] - from[0]) : 0.0;
        map_ = std::array<double, 2>{slope, to[0] - from[0] * slope};
    }
    // Values beyond an integer type other than the source's would be clipped.
    checkRange_ = !map_ && layer.kind == wts::LayerKind::Attribute && GDALDataTypeIsInteger(type) && type != sourceType;
    if (layer.nodata && !(layer.kind == wts::LayerKind::Rgba && layer.alpha != wts::AlphaSource::NoData)) {
        double nd = output.nodata.value_or(map_ ? (*map_)[0] * *layer.nodata + (*map_)[1] : *layer.nodata);
        if (GDALDataTypeIsInteger(type) && std::isfinite(nd)) nd = std::round(nd);
        if (!Holds(type, nd)) {
            throw ToolError(output.path, "the no-data value " + Number(nd) + " of " + wts::LayerLabel(layer.name) +
                                             " does not fit " + GDALGetDataTypeName(type) + RangeText(type) +
                                             ": give --nodata V for the output, or --ot a type that holds it");
        }
        nodata_ = nd;
    } else if (output.nodata) {
        if (!Holds(type, *output.nodata)) {
            throw UsageError("--nodata " + Number(*output.nodata) + " does not fit " + GDALGetDataTypeName(type) +
                             RangeText(type));
        }
        nodata_ = output.nodata;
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
    SetMetadataItems(*ds_, layer.metadata);
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds_->GetRasterBand(b);
        SetMetadataItems(*band, layer.BandMetadataOf(b));
        if (nodata_ && !(layer.kind == wts::LayerKind::Rgba && b == 4)) band->SetNoDataValue(*nodata_);
        const std::string description = layer.BandDescription(b);
        if (!description.empty()) band->SetDescription(description.c_str());
        // Values mapped by --scale no longer read through the band's scaling.
        if (const wts::BandScaling scaling = layer.BandScalingOf(b); !map_) {
            if (scaling.scale) band->SetScale(*scaling.scale);
            if (scaling.offset) band->SetOffset(*scaling.offset);
            if (!scaling.unit.empty()) band->SetUnitType(scaling.unit.c_str());
        }
        if (layer.kind == wts::LayerKind::Rgba || !layer.bands.empty()) {
            band->SetColorInterpretation(wts::LayerColorInterp(layer, b));
        }
    }
    if (const auto ct = wts::LayerColorTable(layer)) ds_->GetRasterBand(1)->SetColorTable(ct.get());
    if (const auto rat = wts::LayerAttributeTable(layer)) ds_->GetRasterBand(1)->SetDefaultRAT(rat.get());
    CPLErrorReset();
}

// After Commit has closed the dataset ds_ is null. Otherwise it is closed before its files are
// removed.
RasterSink::~RasterSink() {
    if (ds_) GDALClose(ds_);
    ds_ = nullptr;
    if (!committed_) RemoveTemporaries();
}

void RasterSink::RemoveTemporaries() { RemoveTemporary(tempPath_); }

void RasterSink::WriteRows(int storedBand, int y, int rows, std::vector<std::uint8_t>& raw) {
    GDALRasterBand* band = ds_->GetRasterBand(storedBand + 1);
    const std::size_t nodes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(rows);
    CPLErr err = CE_None;
    layer_.ToOutputValues(raw.data(), nodes);
    const bool renumbered = nodata_ && layer_.nodata && *nodata_ != *layer_.nodata;
    if (layer_.kind == wts::LayerKind::Attribute || map_ || (renumbered && layer_.kind != wts::LayerKind::Rgba)) {
        // Written from doubles: GDAL rounds floats to integers in float
        // arithmetic, which moves odd values beyond 2^23 by one.
        wide_.resize(nodes);
        const bool floats = layer_.kind == wts::LayerKind::Attribute;
        const std::optional<double> nd = layer_.nodata;
        const float ndFloat = nd ? static_cast<float>(*nd) : 0.0f;
        for (std::size_t i = 0; i < nodes; ++i) {
            float f;
            if (floats) {
                std::memcpy(&f, &raw[4 * i], 4);
            } else {
                f = raw[i];
            }
            const bool noData = nd && (std::isnan(*nd) ? std::isnan(f) : f == ndFloat);
            double v = f;
            if (noData) {
                v = *nodata_;
            } else if (map_) {
                v = (*map_)[0] * v + (*map_)[1];
            } else if (checkRange_ && !Holds(type_, std::round(v))) {
                throw ToolError(output_.path,
                                wts::LayerLabel(layer_.name) + " holds " + Number(v) + " at column " +
                                    std::to_string(xoff_ + static_cast<int>(i % static_cast<std::size_t>(width_))) +
                                    ", row " +
                                    std::to_string(yoff_ + y + static_cast<int>(i / static_cast<std::size_t>(width_))) +
                                    ", which " + GDALGetDataTypeName(type_) + RangeText(type_) +
                                    " cannot hold: give --scale to map the values, or --ot a type that holds them");
            }
            wide_[i] = v;
        }
        err = band->RasterIO(GF_Write, 0, y, width_, rows, wide_.data(), width_, rows, GDT_Float64, 0, 0, nullptr);
    } else if (layer_.kind == wts::LayerKind::Rgba) {
        const int bands = ds_->GetRasterCount();
        int map[4] = {1, 2, 3, 4};
        err = ds_->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Byte, bands, map, 4,
                            static_cast<GSpacing>(width_) * 4, 1, nullptr);
    } else {
        err = band->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Byte, 0, 0, nullptr);
    }
    if (err != CE_None) throw ToolError(output_.path, "cannot write (" + wts::GdalReason("write error") + ")");
}

// Call it once, after the last WriteRows. Any exception leaves committed_ false, and the
// destructor then removes the temporaries.
void RasterSink::Commit() {
    CPLErrorReset();
    if (viaMemory_) {
        CPLStringList options;
        for (const std::string& o : output_.options) options.AddString(o.c_str());
        GDALDataset* out = driver_->CreateCopy(tempPath_.c_str(), ds_, FALSE, options.List(), nullptr, nullptr);
        if (!out) throw ToolError(output_.path, "cannot write the output (" + wts::GdalReason("GDAL refused") + ")");
        GDALClose(out);
        // Closing flushes buffered data, so a full disk may show up only now, as GDAL's last
        // error.
        if (CPLGetLastErrorType() == CE_Failure) {
            throw ToolError(output_.path, "cannot write (" + wts::GdalReason("write error") + ")");
        }
    }
    GDALClose(ds_);
    // Cleared before the error check, as a throw would otherwise make the destructor close the
    // dataset again.
    ds_ = nullptr;
    if (CPLGetLastErrorType() == CE_Failure) {
        throw ToolError(output_.path, "cannot write (" + wts::GdalReason("write error") + ")");
    }
    // Renaming comes last, so an existing file at the target is not replaced until the new one is
    // complete.
    MoveTemporaryIntoPlace(tempPath_, output_.path);
    committed_ = true;
}

}  // namespace wavetile::cli
