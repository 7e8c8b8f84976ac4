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

void InitGdal() {
    static const bool done = [] {
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);
        return true;
    }();
    (void)done;
}

std::string GdalReason(const std::string& fallback) {
    std::string msg = CPLGetLastErrorMsg();
    CPLErrorReset();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    return msg.empty() ? fallback : msg;
}

namespace {

bool IsByte(GDALDataType t) { return t == GDT_Byte; }
bool IsComplex(GDALDataType t) { return GDALDataTypeIsComplex(t) != 0; }

// A no-data value a byte band can actually hold.
std::optional<double> ByteNoData(std::optional<double> v) {
    if (!v || std::isnan(*v) || *v < 0 || *v > 255 || *v != std::floor(*v)) return std::nullopt;
    return v;
}

std::optional<double> BandNoData(GDALRasterBand* b) {
    int has = 0;
    const double v = b->GetNoDataValue(&has);
    return has ? std::optional<double>(v) : std::nullopt;
}

std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

}  // namespace

void GdalCloser::operator()(GDALDataset* d) const { GDALClose(d); }

DatasetPtr OpenRaster(const std::string& path) {
    InitGdal();
    std::error_code ec;
    if (!fs::exists(path, ec)) throw ToolError(path, "no such file");
    CPLErrorReset();
    DatasetPtr d(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!d) throw ToolError(path, "not a raster GDAL can read (" + GdalReason("unknown format") + ")");
    if (d->GetRasterCount() < 1 || d->GetRasterXSize() < 1 || d->GetRasterYSize() < 1) {
        throw ToolError(path, "the raster has no bands");
    }
    return d;
}

RasterSource::RasterSource(const std::string& path) : path_(path), ds_(OpenRaster(path)) {
    width_ = ds_->GetRasterXSize();
    height_ = ds_->GetRasterYSize();
    bands_ = ds_->GetRasterCount();
}

std::vector<LayerPlan> RasterSource::Plan(const LayerChoice& c) const {
    if (c.band < 0 || c.band > bands_) {
        throw ToolError(path_, "band " + std::to_string(c.band) + " is out of range (the raster has " +
                                   std::to_string(bands_) + (bands_ == 1 ? " band)" : " bands)"));
    }
    std::vector<int> bands;
    if (c.band > 0) {
        bands.push_back(c.band);
    } else {
        for (int b = 1; b <= bands_; ++b) bands.push_back(b);
    }
    for (int b : bands) {
        if (IsComplex(ds_->GetRasterBand(b)->GetRasterDataType())) {
            throw ToolError(path_, "band " + std::to_string(b) + " holds complex numbers, which wavetile cannot pack");
        }
    }

    if (c.kind == "gray" || c.kind == "semantic" || (c.kind == "rgba" && bands_ >= 3)) {
        const std::vector<int> used = c.kind == "rgba" ? std::vector<int>{1, 2, 3} : bands;
        for (int b : used) {
            const GDALDataType t = ds_->GetRasterBand(b)->GetRasterDataType();
            if (!IsByte(t)) {
                throw ToolError(path_, "--layer " + c.kind + " needs 8-bit bands (band " + std::to_string(b) + " is " +
                                           GDALGetDataTypeName(t) + "; use --layer attribute)");
            }
        }
    }
    // Decide the kind of each layer.
    struct Pick {
        LayerKind kind;
        std::vector<int> bands;
    };
    std::vector<Pick> picks;
    auto bandKind = [&](int b) {
        GDALRasterBand* band = ds_->GetRasterBand(b);
        if (!IsByte(band->GetRasterDataType())) return LayerKind::Attribute;
        if (band->GetColorTable() || band->GetDefaultRAT()) return LayerKind::Semantic;
        return LayerKind::Gray;
    };
    const bool allByte = std::all_of(bands.begin(), bands.end(),
                                     [&](int b) { return IsByte(ds_->GetRasterBand(b)->GetRasterDataType()); });
    if (c.kind == "rgba" || (c.kind == "auto" && c.band == 0 && allByte && (bands_ == 3 || bands_ == 4))) {
        if (bands_ < 3) {
            throw ToolError(path_, "an RGBA layer needs 3 or 4 bands (the raster has " + std::to_string(bands_) +
                                       (bands_ == 1 ? " band)" : " bands)"));
        }
        if (c.band != 0) throw UsageError("--band cannot be used with an RGBA layer (it takes bands 1 to 4)");
        picks.push_back({LayerKind::Rgba, bands_ >= 4 ? std::vector<int>{1, 2, 3, 4} : std::vector<int>{1, 2, 3}});
    } else {
        for (int b : bands) {
            LayerKind k = bandKind(b);
            if (c.kind != "auto") k = *KindFromName(c.kind);
            picks.push_back({k, {b}});
        }
    }

    double gt[6];
    std::optional<std::array<double, 6>> geo;
    if (ds_->GetGeoTransform(gt) == CE_None) geo = std::array<double, 6>{gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]};
    std::string wkt;
    if (const OGRSpatialReference* srs = ds_->GetSpatialRef()) {
        char* text = nullptr;
        const char* opts[] = {"FORMAT=WKT2_2019", nullptr};
        if (srs->exportToWkt(&text, opts) == OGRERR_NONE && text) wkt = text;
        CPLFree(text);
    }

    std::vector<LayerPlan> plans;
    const std::string base = c.name.empty() ? Stem(path_) : c.name;
    for (const Pick& p : picks) {
        LayerPlan plan;
        plan.bands = p.bands;
        LayerInfo& l = plan.info;
        GDALRasterBand* first = ds_->GetRasterBand(p.bands[0]);
        l.name = picks.size() > 1 ? base + ".b" + std::to_string(p.bands[0]) : base;
        l.width = width_;
        l.height = height_;
        l.tileSize = c.tileSize;
        l.kind = p.kind;
        l.lossy = c.lossy;
        l.relErr = c.relErr;
        l.strict = c.strict;
        l.geoTransform = geo;
        l.crsWkt = wkt;
        l.description = first->GetDescription();
        l.sourceType = GDALGetDataTypeName(first->GetRasterDataType());
        l.source = fs::path(path_).filename().string() + (p.bands.size() == 1 ? ", band " : ", bands 1-") +
                   std::to_string(p.bands.back());
        std::optional<double> nodata = c.nodata ? c.nodata : BandNoData(first);
        switch (p.kind) {
            case LayerKind::Attribute:
                l.nodata = nodata;
                l.noValue = nodata && std::isfinite(*nodata) ? static_cast<float>(*nodata) : -10000.0f;
                break;
            case LayerKind::Gray:
            case LayerKind::Semantic:
                l.nodata = ByteNoData(nodata);
                if (l.nodata) l.noValue = static_cast<float>(*l.nodata);
                if (p.kind == LayerKind::Semantic) {
                    if (const GDALColorTable* ct = first->GetColorTable()) {
                        for (int i = 0; i < ct->GetColorEntryCount(); ++i) {
                            const GDALColorEntry* e = ct->GetColorEntry(i);
                            for (short v : {e->c1, e->c2, e->c3, e->c4}) {
                                l.palette.push_back(static_cast<std::uint8_t>(std::clamp<short>(v, 0, 255)));
                            }
                        }
                    }
                }
                break;
            case LayerKind::Rgba: {
                if (p.bands.size() == 4) {
                    l.alpha = AlphaSource::Band;
                } else {
                    // Alpha 0 where all three bands hold one shared no-data value.
                    std::optional<double> nd[3];
                    for (int i = 0; i < 3; ++i) {
                        nd[i] = ByteNoData(c.nodata ? c.nodata : BandNoData(ds_->GetRasterBand(p.bands[static_cast<std::size_t>(i)])));
                    }
                    if (nd[0] && nd[1] && nd[2] && *nd[0] == *nd[1] && *nd[1] == *nd[2]) {
                        l.alpha = AlphaSource::NoData;
                        l.nodata = nd[0];
                    } else if (first->GetMaskFlags() == GMF_PER_DATASET) {
                        l.alpha = AlphaSource::Mask;
                    }
                }
                break;
            }
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

void RasterSource::ReadRows(const LayerPlan& plan, int y0, int rows, std::vector<std::uint8_t>& out,
                            bool& sawNaN) const {
    const LayerInfo& l = plan.info;
    const std::size_t nodes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(rows);
    out.resize(nodes * static_cast<std::size_t>(BytesPerNode(l.kind)));
    CPLErrorReset();
    CPLErr err = CE_None;
    if (l.kind == LayerKind::Attribute) {
        err = ds_->GetRasterBand(plan.bands[0])
                  ->RasterIO(GF_Read, 0, y0, width_, rows, out.data(), width_, rows, GDT_Float32, 0, 0, nullptr);
        for (std::size_t i = 0; i < nodes && err == CE_None; ++i) {
            float v;
            std::memcpy(&v, &out[4 * i], 4);
            if (std::isnan(v)) {
                sawNaN = true;
                std::memcpy(&out[4 * i], &l.noValue, 4);
            }
        }
    } else if (l.kind == LayerKind::Rgba) {
        int map[4] = {plan.bands[0], plan.bands[1], plan.bands[2], plan.bands.size() > 3 ? plan.bands[3] : 0};
        const int n = static_cast<int>(plan.bands.size());
        err = ds_->RasterIO(GF_Read, 0, y0, width_, rows, out.data(), width_, rows, GDT_Byte, n, map, 4,
                            static_cast<GSpacing>(width_) * 4, 1, nullptr);
        if (err == CE_None && n == 3) {
            if (l.alpha == AlphaSource::NoData) {
                const auto nd = static_cast<std::uint8_t>(*l.nodata);
                for (std::size_t i = 0; i < nodes; ++i) {
                    std::uint8_t* p = &out[4 * i];
                    p[3] = p[0] == nd && p[1] == nd && p[2] == nd ? 0 : 255;
                }
            } else if (l.alpha == AlphaSource::Mask) {
                std::vector<std::uint8_t> mask(nodes);
                err = ds_->GetRasterBand(plan.bands[0])
                          ->GetMaskBand()
                          ->RasterIO(GF_Read, 0, y0, width_, rows, mask.data(), width_, rows, GDT_Byte, 0, 0, nullptr);
                for (std::size_t i = 0; i < nodes; ++i) out[4 * i + 3] = mask[i];
            } else {
                for (std::size_t i = 0; i < nodes; ++i) out[4 * i + 3] = 255;
            }
        }
    } else {
        err = ds_->GetRasterBand(plan.bands[0])
                  ->RasterIO(GF_Read, 0, y0, width_, rows, out.data(), width_, rows, GDT_Byte, 0, 0, nullptr);
    }
    if (err != CE_None) {
        throw ToolError(path_, "cannot read rows " + std::to_string(y0) + " to " + std::to_string(y0 + rows - 1) +
                                   " (" + GdalReason("read error") + ")");
    }
}

// ---------------------------------------------------------------------------
// Output

GDALDriver* OutputDriver(const std::string& path, const std::string& format) {
    InitGdal();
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

RasterSink::RasterSink(const OutputSpec& spec, const LayerInfo& layer, int xoff, int yoff, int width, int height)
    : spec_(spec), layer_(layer), width_(width), height_(height) {
    driver_ = OutputDriver(spec.path, spec.format);
    GDALDataType type = layer.kind == LayerKind::Attribute ? GDT_Float32 : GDT_Byte;
    if (!spec.dataType.empty()) {
        type = GDALGetDataTypeByName(spec.dataType.c_str());
        if (type == GDT_Unknown) throw UsageError("--ot " + spec.dataType + ": not a GDAL data type");
    }
    int bands = 1;
    if (layer.kind == LayerKind::Rgba) {
        bands = layer.alpha == AlphaSource::NoData || layer.alpha == AlphaSource::None ? 3 : 4;
    }
    tempPath_ = TemporarySibling(spec.path);
    viaMemory_ = driver_->GetMetadataItem(GDAL_DCAP_CREATE) == nullptr;
    CPLStringList options;
    for (const std::string& o : spec.options) options.AddString(o.c_str());
    CPLErrorReset();
    if (viaMemory_) {
        GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
        ds_ = mem->Create("", width, height, bands, type, nullptr);
    } else {
        ds_ = driver_->Create(tempPath_.c_str(), width, height, bands, type, options.List());
    }
    if (!ds_) {
        RemoveTemporaries();
        throw ToolError(spec.path, "cannot create the output (" + GdalReason("GDAL refused") + ")");
    }
    if (layer.geoTransform) {
        std::array<double, 6> g = *layer.geoTransform;
        g[0] += xoff * g[1] + yoff * g[2];
        g[3] += xoff * g[4] + yoff * g[5];
        ds_->SetGeoTransform(g.data());
    }
    if (!layer.crsWkt.empty()) {
        OGRSpatialReference srs;
        if (srs.importFromWkt(layer.crsWkt.c_str()) == OGRERR_NONE) {
            srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            ds_->SetSpatialRef(&srs);
        }
    }
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds_->GetRasterBand(b);
        if (layer.nodata && !(layer.kind == LayerKind::Rgba && b == 4)) band->SetNoDataValue(*layer.nodata);
        if (!layer.description.empty() && bands == 1) band->SetDescription(layer.description.c_str());
        if (layer.kind == LayerKind::Rgba) {
            static const GDALColorInterp ci[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
            band->SetColorInterpretation(ci[b - 1]);
        }
    }
    if (layer.kind == LayerKind::Semantic && !layer.palette.empty()) {
        GDALColorTable ct;
        for (std::size_t i = 0; i + 3 < layer.palette.size(); i += 4) {
            const GDALColorEntry e{layer.palette[i], layer.palette[i + 1], layer.palette[i + 2], layer.palette[i + 3]};
            ct.SetColorEntry(static_cast<int>(i / 4), &e);
        }
        ds_->GetRasterBand(1)->SetColorTable(&ct);
    }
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
    if (layer_.kind == LayerKind::Attribute) {
        if (layer_.nodata && static_cast<float>(*layer_.nodata) != layer_.noValue) {
            const float nd = static_cast<float>(*layer_.nodata);  // NaN for NaN no-data
            for (std::size_t i = 0; i < nodes; ++i) {
                float v;
                std::memcpy(&v, &raw[4 * i], 4);
                if (v == layer_.noValue) std::memcpy(&raw[4 * i], &nd, 4);
            }
        }
        err = ds_->GetRasterBand(1)->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Float32, 0,
                                              0, nullptr);
    } else if (layer_.kind == LayerKind::Rgba) {
        const int bands = ds_->GetRasterCount();
        if (layer_.alpha == AlphaSource::NoData) {
            const auto nd = static_cast<std::uint8_t>(*layer_.nodata);
            for (std::size_t i = 0; i < nodes; ++i) {
                std::uint8_t* p = &raw[4 * i];
                if (p[3] < 128) p[0] = p[1] = p[2] = nd;
            }
        }
        int map[4] = {1, 2, 3, 4};
        err = ds_->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Byte, bands, map, 4,
                            static_cast<GSpacing>(width_) * 4, 1, nullptr);
    } else {
        err = ds_->GetRasterBand(1)->RasterIO(GF_Write, 0, y, width_, rows, raw.data(), width_, rows, GDT_Byte, 0, 0,
                                              nullptr);
    }
    if (err != CE_None) throw ToolError(spec_.path, "cannot write (" + GdalReason("write error") + ")");
}

void RasterSink::Commit() {
    CPLErrorReset();
    if (viaMemory_) {
        CPLStringList options;
        for (const std::string& o : spec_.options) options.AddString(o.c_str());
        GDALDataset* out = driver_->CreateCopy(tempPath_.c_str(), ds_, FALSE, options.List(), nullptr, nullptr);
        if (!out) throw ToolError(spec_.path, "cannot write the output (" + GdalReason("GDAL refused") + ")");
        GDALClose(out);
        if (CPLGetLastErrorType() == CE_Failure) {
            throw ToolError(spec_.path, "cannot write (" + GdalReason("write error") + ")");
        }
    }
    GDALClose(ds_);
    ds_ = nullptr;
    if (CPLGetLastErrorType() == CE_Failure) throw ToolError(spec_.path, "cannot write (" + GdalReason("write error") + ")");
    MoveTemporaryIntoPlace(tempPath_, spec_.path);
    committed_ = true;
}

}  // namespace wavetile::cli
