#include "RasterSource.hpp"

#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "Error.hpp"
#include "GdalFileSystem.hpp"

namespace wavetile::wts {

namespace fs = std::filesystem;

void InitGdal() {
    // The static's initializer runs once, also when several threads arrive together. The quiet
    // handler keeps GDAL from printing; its messages are fetched with GdalReason instead.
    static const bool done = [] {
        GDALAllRegister();
        CPLSetErrorHandler(CPLQuietErrorHandler);
        return true;
    }();
    (void)done;
}

std::string GdalReason(const std::string& fallback) {
    // The message is copied before the reset, which clears it so that a later failure cannot
    // report this one. Line breaks become spaces to keep the error text on one line.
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
    // 0 and 255 pass; -1, 256, 0.5 and NaN give none, since no node of a byte band could equal
    // them.
    if (!v || std::isnan(*v) || *v < 0 || *v > 255 || *v != std::floor(*v)) return std::nullopt;
    return v;
}

std::optional<double> BandNoData(GDALRasterBand* b) {
    // The flag tells a real no-data value of 0 from a band that has none.
    int has = 0;
    const double v = b->GetNoDataValue(&has);
    return has ? std::optional<double>(v) : std::nullopt;
}

// The band's scale, offset and unit type, each only when the band gives it
// (scale and offset finite).
BandScaling BandScalingOfSource(GDALRasterBand* b) {
    BandScaling out;
    int has = 0;
    const double scale = b->GetScale(&has);
    if (has && std::isfinite(scale)) out.scale = scale;
    const double offset = b->GetOffset(&has);
    if (has && std::isfinite(offset)) out.offset = offset;
    if (const char* unit = b->GetUnitType()) out.unit = unit;
    return out;
}

// The items of `object`'s default metadata domain, in GDAL's order, as long
// as they fit `budget` (bytes of keys and values), which they use up; the
// others are left out and counted in `leftOut`.
MetadataItems TakeMetadata(GDALMajorObject* object, std::size_t& budget, int& leftOut) {
    MetadataItems out;
    for (char** item = object->GetMetadata(); item && *item; ++item) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(*item, &key);
        if (key && value) {
            const std::size_t bytes = std::strlen(key) + std::strlen(value);
            if (bytes <= budget) {
                out[key] = value;
                budget -= bytes;
            } else {
                ++leftOut;
            }
        }
        CPLFree(key);
    }
    return out;
}

// Whether the band's mask is one of its own that marks nodes as no-data:
// a per-dataset mask band (.msk included) or an alpha band, not one GDAL
// derives from a no-data value or gives for a band without any.
bool MaskMarksNoData(GDALRasterBand* b) {
    const int flags = b->GetMaskFlags();
    return (flags & GMF_PER_DATASET) != 0 && (flags & (GMF_NODATA | GMF_ALL_VALID)) == 0;
}

// The lowest and highest values of `type`, for the integer types a layer
// keeps (no 64-bit ones: those become floats).
std::optional<std::pair<double, double>> IntegerRange(GDALDataType type) {
    switch (type) {
        case GDT_Byte:
            return std::pair<double, double>{0, 255};
        case GDT_UInt16:
            return std::pair<double, double>{0, 65535};
        case GDT_Int16:
            return std::pair<double, double>{-32768, 32767};
        case GDT_UInt32:
            return std::pair<double, double>{0, 4294967295.0};
        case GDT_Int32:
            return std::pair<double, double>{-2147483648.0, 2147483647.0};
        default:
            return std::nullopt;
    }
}

// The no-data value of a layer whose mask marks nodes when the source gives
// none: NaN for floating-point bands; for integer bands the lowest value of
// the type, or else its highest, that no node of `bands` holds (their exact
// minimum and maximum decide), as long as a 32-bit float holds it exactly
// (nodes of attribute layers are floats). Unmet when there is no such value.
double UnusedValue(GDALDataset& ds, const std::string& path, GDALDataType type, const std::vector<int>& bands) {
    const auto range = IntegerRange(type);
    if (!range) return std::nan("");
    double low = range->second, high = range->first;
    for (int b : bands) {
        double minMax[2];
        if (ds.GetRasterBand(b)->ComputeRasterMinMax(FALSE, minMax) != CE_None) continue;  // no valid node
        low = std::min(low, minMax[0]);
        high = std::max(high, minMax[1]);
    }
    CPLErrorReset();
    const auto exact = [](double v) { return static_cast<double>(static_cast<float>(v)) == v; };
    if (range->first < low && exact(range->first)) return range->first;
    if (range->second > high && exact(range->second)) return range->second;
    throw Error(path,
                "the raster's mask marks no-data nodes, and its bands hold every value a no-data value could take: "
                "give one",
                ErrorKind::Unmet);
}

// Writes the layer's marker into the nodes of a window read from `band`
// (raw, BytesPerNode each) that the band's mask masks.
CPLErr MarkMaskedNodes(GDALRasterBand* band, const LayerInfo& l, int x0, int y0, int columns, int rows,
                       std::vector<std::uint8_t>& raw) {
    const std::size_t nodes = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    std::vector<std::uint8_t> mask(nodes);
    const CPLErr err = band->GetMaskBand()->RasterIO(GF_Read, x0, y0, columns, rows, mask.data(), columns, rows,
                                                     GDT_Byte, 0, 0, nullptr);
    const std::size_t bytes = static_cast<std::size_t>(BytesPerNode(l.kind));
    std::uint8_t marker[4];
    std::memcpy(marker, &l.noValue, 4);
    if (bytes == 1) marker[0] = static_cast<std::uint8_t>(l.noValue);
    for (std::size_t i = 0; i < nodes && err == CE_None; ++i) {
        if (mask[i] == 0) std::memcpy(&raw[bytes * i], marker, bytes);
    }
    return err;
}

std::string Stem(const std::string& path) { return fs::path(path).stem().string(); }

// Types holding values a 32-bit float cannot hold exactly.
bool WiderThanFloat32(GDALDataType t) {
    // The remaining real types fit: a float holds every integer up to 2^24 exactly, which covers
    // the 8-bit and 16-bit ones.
    return t == GDT_Float64 || t == GDT_Int32 || t == GDT_UInt32 || t == GDT_Int64 || t == GDT_UInt64;
}

std::string Number(double v) {
    char buf[40];
    // Seventeen significant digits identify a double exactly, so two values that differ never
    // print alike in an error message.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A number as a client wrote it: 0.4, not 0.40000000000000002.
std::string ShortNumber(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

GDALDataType LayerDataType(const LayerInfo& layer) {
    if (layer.kind != LayerKind::Attribute) return GDT_Byte;
    const GDALDataType t = GDALGetDataTypeByName(layer.sourceType.c_str());
    // A type name GDAL does not know, or a complex type, falls back to the 32-bit floats in which
    // attribute nodes are kept.
    return t == GDT_Unknown || IsComplex(t) ? GDT_Float32 : t;
}

std::int64_t LayerSourceBytes(const LayerInfo& layer) {
    const std::int64_t nodes = static_cast<std::int64_t>(layer.width) * layer.height;
    if (layer.kind == LayerKind::Rgba) return nodes * (layer.alpha == AlphaSource::Band ? 4 : 3);
    return nodes * GDALGetDataTypeSizeBytes(LayerDataType(layer)) * layer.StoredBands();
}

void ConvertNodes(const LayerInfo& layer, const std::uint8_t* raw, std::size_t nodes, GDALDataType type, void* out) {
    if (layer.kind == LayerKind::Attribute && type == GDT_Float32) {
        std::memcpy(out, raw, nodes * 4);
    } else if (layer.kind == LayerKind::Attribute) {
        // Through doubles: GDAL rounds floats to integers in float arithmetic,
        // which moves odd values beyond 2^23 by one.
        constexpr std::size_t kChunk = 4096;
        double wide[kChunk];
        const int typeBytes = GDALGetDataTypeSizeBytes(type);
        for (std::size_t done = 0; done < nodes; done += kChunk) {
            const std::size_t n = std::min(kChunk, nodes - done);
            for (std::size_t i = 0; i < n; ++i) {
                float f;
                std::memcpy(&f, raw + 4 * (done + i), 4);
                wide[i] = f;
            }
            GDALCopyWords64(wide, GDT_Float64, 8,
                            static_cast<std::uint8_t*>(out) + done * static_cast<std::size_t>(typeBytes), type,
                            typeBytes, static_cast<GPtrDiff_t>(n));
        }
    } else {
        const std::size_t bands = layer.kind == LayerKind::Rgba ? 4 : 1;
        GDALCopyWords64(raw, GDT_Byte, 1, out, type, GDALGetDataTypeSizeBytes(type),
                        static_cast<GPtrDiff_t>(nodes * bands));
    }
}

void GdalCloser::operator()(GDALDataset* d) const { GDALClose(d); }

namespace {
// "DRIVER:..." names of GDAL's subdatasets ('NETCDF:"f.nc":var', 'WAVETILE:s.wts:layer').
bool IsSubdatasetName(const std::string& name) {
    const auto colon = name.find(':');
    // The colon of a drive letter is at index 1, that of NETCDF: at 6. A path with a slash or a
    // dot before its first colon fails the character test below.
    if (colon == std::string::npos || colon < 2) return false;  // also leaves "C:\\..." alone
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon),
                       [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}
}  // namespace

DatasetPtr OpenRaster(const std::string& path) {
    InitGdal();
    CPLErrorReset();
    // Whatever GDAL opens: files, /vsi* paths, subdataset names.
    DatasetPtr d(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
    if (!d) {
        VSIStatBufL st;
        if (VSIStatL(path.c_str(), &st) != 0 && !IsSubdatasetName(path)) throw Error(path, "no such file");
        throw Error(path, "not a raster GDAL can read (" + GdalReason("unknown format") + ")", ErrorKind::BadData);
    }
    if (d->GetRasterCount() < 1 || d->GetRasterXSize() < 1 || d->GetRasterYSize() < 1) {
        // A container of rasters (netCDF, HDF, a store of several layers): say which.
        std::string names;
        int count = 0;
        for (char** md = d->GetMetadata("SUBDATASETS"); md && *md; ++md) {
            const std::string item = *md;
            const auto eq = item.find('=');
            if (eq == std::string::npos || eq < 5 || item.compare(eq - 5, 5, "_NAME") != 0) continue;
            if (++count <= 20) names += (names.empty() ? "" : ", ") + item.substr(eq + 1);
        }
        if (count > 0) {
            throw Error(path,
                        "the raster has no bands but " + std::to_string(count) + " subdataset" +
                            (count == 1 ? "" : "s") + "; name one as the input: " + names + (count > 20 ? ", ..." : ""),
                        ErrorKind::Unmet);
        }
        throw Error(path, "the raster has no bands", ErrorKind::Unmet);
    }
    return d;
}

std::string LayerNameOf(const std::string& raster) {
    std::string name = raster;
    if (IsSubdatasetName(raster) && !IsGdalVirtualPath(raster)) {
        // The subdataset's own name: its last part, without quotes or group path.
        name = raster.substr(raster.rfind(':') + 1);
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        const auto slash = name.find_last_of('/');
        if (slash != std::string::npos && slash + 1 < name.size()) name = name.substr(slash + 1);
        return name;
    }
    return Stem(raster);
}

std::unique_ptr<GDALColorTable> LayerColorTable(const LayerInfo& layer) {
    if (layer.kind != LayerKind::Semantic || layer.palette.empty()) return nullptr;
    auto ct = std::make_unique<GDALColorTable>();
    // The palette is flat, four bytes per entry, and the entry's index is the class value: bytes 8
    // to 11 colour class 2. An incomplete entry at the end is left out.
    for (std::size_t i = 0; i + 3 < layer.palette.size(); i += 4) {
        const GDALColorEntry e{layer.palette[i], layer.palette[i + 1], layer.palette[i + 2], layer.palette[i + 3]};
        ct->SetColorEntry(static_cast<int>(i / 4), &e);
    }
    return ct;
}

std::unique_ptr<GDALRasterAttributeTable> LayerAttributeTable(const LayerInfo& layer) {
    if (layer.attributeTable.empty()) return nullptr;
    CPLXMLNode* xml = CPLParseXMLString(layer.attributeTable.c_str());
    // Text that does not parse, or is not an attribute table, gives null like a layer without one;
    // the table is lost but the layer stays readable.
    if (xml == nullptr) return nullptr;
    auto rat = std::make_unique<GDALDefaultRasterAttributeTable>();
    const bool ok = rat->XMLInit(xml, "") == CE_None;
    // The parsed tree belongs to this function and is freed whether or not the table accepted it.
    CPLDestroyXMLNode(xml);
    return ok ? std::move(rat) : nullptr;
}

bool LayerSpatialRef(const LayerInfo& layer, OGRSpatialReference& srs) {
    if (layer.crsWkt.empty() || srs.importFromWkt(layer.crsWkt.c_str()) != OGRERR_NONE) return false;
    // Coordinates then come as x before y (longitude before latitude), whatever axis order the
    // authority defines, which is the order geotransforms use.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return true;
}

GDALColorInterp LayerColorInterp(const LayerInfo& layer, int band) {
    if (layer.kind != LayerKind::Rgba && !layer.bands.empty()) {
        if (band < 1 || band > static_cast<int>(layer.bands.size())) return GCI_Undefined;
        return GDALGetColorInterpretationByName(layer.bands[static_cast<std::size_t>(band - 1)].color.c_str());
    }
    switch (layer.kind) {
        case LayerKind::Rgba: {
            static const GDALColorInterp ci[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
            return band >= 1 && band <= 4 ? ci[band - 1] : GCI_Undefined;
        }
        case LayerKind::Semantic:
            return layer.palette.empty() ? GCI_GrayIndex : GCI_PaletteIndex;
        case LayerKind::Gray:
            return GCI_GrayIndex;
        case LayerKind::Attribute:
            return GCI_Undefined;
    }
    return GCI_Undefined;
}

std::vector<BandInfo> LayerBands(const LayerInfo& layer) {
    std::vector<BandInfo> out;
    for (int b = 1; b <= layer.OutputBands(); ++b) {
        out.push_back({layer.BandDescription(b), GDALGetColorInterpretationName(LayerColorInterp(layer, b)),
                       layer.BandScalingOf(b), layer.BandMetadataOf(b)});
    }
    return out;
}

std::string MetadataLeftOutNote(const LayerPlan& plan) {
    if (plan.metadataLeftOut == 0) return {};
    return LayerLabel(plan.info.name) + ": " + std::to_string(plan.metadataLeftOut) + " metadata item" +
           (plan.metadataLeftOut == 1 ? "" : "s") + " of the source left out (a layer keeps " +
           std::to_string(kMaxMetadataBytes / 1024) + " KiB of them)";
}

RasterSource::RasterSource(const std::string& path) : RasterSource(OpenRaster(path), path) {}

// The dataset is borrowed here: it must stay open as long as this object is used, and it is not
// closed by it.
RasterSource::RasterSource(GDALDataset& dataset, const std::string& path) : path_(path), ds_(&dataset) { Measure(); }

RasterSource::RasterSource(DatasetPtr owned, const std::string& path)
    : path_(path), owned_(std::move(owned)), ds_(owned_.get()) {
    Measure();
}

void RasterSource::Measure() {
    width_ = ds_->GetRasterXSize();
    height_ = ds_->GetRasterYSize();
    bands_ = ds_->GetRasterCount();
    // Tested here too because a borrowed dataset has not gone through OpenRaster.
    if (bands_ < 1 || width_ < 1 || height_ < 1) throw Error(path_, "the raster has no bands", ErrorKind::Unmet);
}

std::string BandNumbersText(const std::vector<int>& bands) {
    std::string out;
    for (int b : bands) {
        if (!out.empty()) out += ',';
        out += std::to_string(b);
    }
    return out;
}

namespace {

// "band 3", "bands 1-4" (in order from 1) or "bands 4,3,2".
std::string SourceBandsText(const std::vector<int>& bands) {
    if (bands.size() == 1) return "band " + std::to_string(bands[0]);
    bool fromOne = true;
    for (std::size_t i = 0; i < bands.size(); ++i) fromOne = fromOne && bands[i] == static_cast<int>(i) + 1;
    return "bands " + (fromOne ? "1-" + std::to_string(bands.size()) : BandNumbersText(bands));
}

bool SameNoData(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

std::string NoDataText(const std::optional<double>& v) { return v ? Number(*v) : "none"; }

}  // namespace

LayerPlan LayerPlan::Plane(int band) const {
    if (info.kind == LayerKind::Rgba) return *this;
    LayerPlan p = *this;
    p.info = info.Plane(0, band);
    p.bands = {bands.at(static_cast<std::size_t>(band))};
    return p;
}

std::vector<LayerPlan> RasterSource::Plan(const LayerChoice& c) const {
    const auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " band" : " bands"); };
    std::vector<int> bands = c.bands;
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (bands[i] < 1 || bands[i] > bands_) {
            throw Error(path_,
                        "band " + std::to_string(bands[i]) + " is out of range (the raster has " +
                            count(static_cast<std::size_t>(bands_)) + ")",
                        ErrorKind::Unmet);
        }
        if (std::find(bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(i), bands[i]) !=
            bands.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw Error(path_, "band " + std::to_string(bands[i]) + " is named twice", ErrorKind::BadRequest);
        }
    }
    const bool named = !bands.empty();
    if (!named) {
        for (int b = 1; b <= bands_; ++b) bands.push_back(b);
    }
    const auto band = [&](int b) { return ds_->GetRasterBand(b); };
    const auto type = [&](int b) { return band(b)->GetRasterDataType(); };
    for (int b : bands) {
        if (IsComplex(type(b))) {
            throw Error(path_, "band " + std::to_string(b) + " holds complex numbers, which wavetile cannot pack",
                        ErrorKind::Unmet);
        }
    }
    const bool allByte = std::all_of(bands.begin(), bands.end(), [&](int b) { return IsByte(type(b)); });
    // Colour: Red, Green, Blue (and Alpha), in that order.
    static const GDALColorInterp kColour[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
    bool colour = allByte && (bands.size() == 3 || bands.size() == 4);
    for (std::size_t i = 0; colour && i < bands.size(); ++i) {
        colour = band(bands[i])->GetColorInterpretation() == kColour[i];
    }
    const bool rgba = c.kind == "rgba" || (c.kind == "auto" && colour);
    // The alpha band of a raster that is not colour is its mask, which marks
    // no-data nodes (maskIsNoData), not a band of the layer.
    if (!rgba && !named && bands.size() > 1 && band(bands.back())->GetColorInterpretation() == GCI_AlphaBand &&
        (band(bands[0])->GetMaskFlags() & GMF_ALPHA) != 0) {
        bands.pop_back();
    }
    if (rgba && bands.size() != 3 && bands.size() != 4) {
        throw Error(path_,
                    {Text("an RGBA layer needs 3 or 4 bands (" +
                          (named ? count(bands.size()) + " named)" : "the raster has " + count(bands.size()) + ")") +
                          (named || bands.size() < 3 ? "" : "; name the ones it takes")),
                     named || bands.size() < 3 ? Text("") : Mentioning(Mention::HowToNameBands, "3,2,1")},
                    ErrorKind::Unmet);
    }
    if (rgba || c.kind == "gray" || c.kind == "semantic") {
        for (int b : bands) {
            if (!IsByte(type(b))) {
                throw Error(path_,
                            {Mentioning(Mention::LayerType, rgba ? "rgba" : c.kind),
                             Text(" needs 8-bit bands (band " + std::to_string(b) + " is " +
                                  GDALGetDataTypeName(type(b)) + "; use "),
                             Mentioning(Mention::LayerType, "attribute"), Text(")")},
                            ErrorKind::Unmet);
            }
        }
    }
    if (rgba && !named && !colour) {
        std::string interp;
        for (int b : bands) {
            interp += (interp.empty() ? "" : ", ") + std::to_string(b) + " " +
                      GDALGetColorInterpretationName(band(b)->GetColorInterpretation());
        }
        throw Error(path_,
                    {Text("the bands are not colour (" + interp +
                          "; an RGBA layer takes Red, Green, Blue and Alpha): name the bands it takes"),
                     Mentioning(Mention::HowToNameBands, "3,2,1")},
                    ErrorKind::Unmet);
    }
    LayerKind kind = LayerKind::Rgba;
    if (!rgba && c.kind != "auto") {
        kind = *KindFromName(c.kind);
    } else if (!rgba) {
        const bool classes = std::any_of(bands.begin(), bands.end(), [&](int b) {
            return band(b)->GetColorTable() != nullptr || band(b)->GetDefaultRAT() != nullptr;
        });
        kind = !allByte ? LayerKind::Attribute : classes ? LayerKind::Semantic : LayerKind::Gray;
    }
    // One no-data value for all bands of a layer stored band by band.
    if (!rgba && !c.nodata) {
        for (int b : bands) {
            if (!SameNoData(BandNoData(band(b)), BandNoData(band(bands[0])))) {
                throw Error(path_,
                            "bands " + std::to_string(bands[0]) + " and " + std::to_string(b) +
                                " have different no-data values (" + NoDataText(BandNoData(band(bands[0]))) + " and " +
                                NoDataText(BandNoData(band(b))) +
                                "), and a layer keeps one for all its bands: give one, or pack the bands apart",
                            ErrorKind::Unmet);
            }
        }
    }
    struct Pick {
        LayerKind kind;
        std::vector<int> bands;
    };
    const std::vector<Pick> picks{{kind, bands}};

    double gt[6];
    std::optional<std::array<double, 6>> geo;
    // One rule for every writer and reader: a geotransform that places no raster is none.
    if (ds_->GetGeoTransform(gt) == CE_None) geo = std::array<double, 6>{gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]};
    if (geo && !IsUsableGeoTransform(*geo)) geo.reset();
    std::string wkt;
    if (const OGRSpatialReference* srs = ds_->GetSpatialRef()) {
        char* text = nullptr;
        const char* opts[] = {"FORMAT=WKT2_2019", nullptr};
        if (srs->exportToWkt(&text, opts) == OGRERR_NONE && text) wkt = text;
        CPLFree(text);
    }

    std::vector<LayerPlan> plans;
    const std::string base = c.name.empty() ? LayerNameOf(path_) : c.name;
    for (const Pick& p : picks) {
        LayerPlan plan;
        plan.bands = p.bands;
        plan.acceptFloat32 = c.acceptFloat32;
        LayerInfo& l = plan.info;
        GDALRasterBand* first = ds_->GetRasterBand(p.bands[0]);
        l.name = base;
        l.width = width_;
        l.height = height_;
        l.tileSize = c.tileSize;
        l.kind = p.kind;
        l.lossy = c.lossy && (c.modeGiven || p.kind != LayerKind::Semantic);
        l.relErr = c.relErr;
        l.maxAbsErr = c.maxAbsErr;
        l.strict = c.strict;
        l.geoTransform = geo;
        l.crsWkt = wkt;
        l.description = first->GetDescription();
        std::size_t metadataBudget = kMaxMetadataBytes;
        l.metadata = TakeMetadata(ds_, metadataBudget, plan.metadataLeftOut);
        if (p.kind != LayerKind::Rgba && p.bands.size() == 1) {
            l.scaling = BandScalingOfSource(first);
            l.bandMetadata = TakeMetadata(first, metadataBudget, plan.metadataLeftOut);
        }
        if (p.kind != LayerKind::Rgba && p.bands.size() > 1) {
            for (int b : p.bands) {
                l.bands.push_back(
                    {band(b)->GetDescription(), GDALGetColorInterpretationName(band(b)->GetColorInterpretation()),
                     BandScalingOfSource(band(b)), TakeMetadata(band(b), metadataBudget, plan.metadataLeftOut)});
            }
        }
        if (const GDALRasterAttributeTable* rat = p.kind != LayerKind::Rgba ? first->GetDefaultRAT() : nullptr) {
            if (CPLXMLNode* xml = rat->Serialize()) {
                char* text = CPLSerializeXMLTree(xml);
                if (text) l.attributeTable = text;
                CPLFree(text);
                CPLDestroyXMLNode(xml);
            }
        }
        // One type for the layer's bands: the smallest that holds each band's.
        GDALDataType sourceType = first->GetRasterDataType();
        for (int b : p.bands) sourceType = GDALDataTypeUnion(sourceType, type(b));
        l.sourceType = GDALGetDataTypeName(sourceType);
        const std::string file = IsSubdatasetName(path_) ? path_ : fs::path(path_).filename().string();
        l.source = file + ", " + SourceBandsText(p.bands);
        std::optional<double> nodata = c.nodata ? c.nodata : BandNoData(first);
        plan.maskIsNoData = p.kind != LayerKind::Rgba && MaskMarksNoData(first);
        if (plan.maskIsNoData && !nodata) {
            nodata = UnusedValue(*ds_, path_, p.kind == LayerKind::Attribute ? sourceType : GDT_Byte, p.bands);
        }
        switch (p.kind) {
            case LayerKind::Attribute:
                // Nodes are 32-bit floats: a finite no-data value beyond their range is clamped to it.
                if (nodata && std::isfinite(*nodata)) {
                    nodata = std::clamp(*nodata, -static_cast<double>(std::numeric_limits<float>::max()),
                                        static_cast<double>(std::numeric_limits<float>::max()));
                }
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
                        nd[i] = ByteNoData(
                            c.nodata ? c.nodata : BandNoData(ds_->GetRasterBand(p.bands[static_cast<std::size_t>(i)])));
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

void RasterSource::ReadRows(const LayerPlan& plan, int y0, int rows, std::vector<std::uint8_t>& out, SourceNotes& notes,
                            std::vector<double>* rounding) const {
    ReadWindow(plan, 0, y0, width_, rows, out, notes, rounding);
}

void RasterSource::ReadRows(const LayerPlan& plan, int y0, int rows, std::vector<std::uint8_t>& out,
                            bool& sawNaN) const {
    ReadWindow(plan, 0, y0, width_, rows, out, sawNaN);
}

void RasterSource::ReadWindow(const LayerPlan& plan, int x0, int y0, int columns, int rows,
                              std::vector<std::uint8_t>& out, bool& sawNaN) const {
    SourceNotes notes;
    ReadWindow(plan, x0, y0, columns, rows, out, notes);
    // A NaN seen in an earlier window is kept, so a caller can pass the same flag through several
    // reads.
    sawNaN = sawNaN || notes.sawNaN;
}

void RasterSource::ReadWindow(const LayerPlan& plan, int x0, int y0, int columns, int rows,
                              std::vector<std::uint8_t>& out, SourceNotes& notes, std::vector<double>* rounding) const {
    const LayerInfo& l = plan.info;
    if (x0 < 0 || y0 < 0 || columns < 1 || rows < 1 || x0 > width_ - columns || y0 > height_ - rows) {
        throw Error(path_,
                    "the window " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(columns) +
                        " " + std::to_string(rows) + " is not inside the raster",
                    ErrorKind::BadRequest);
    }
    const std::size_t nodes = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    out.resize(nodes * static_cast<std::size_t>(BytesPerNode(l.kind)));
    CPLErrorReset();
    CPLErr err = CE_None;
    if (l.kind == LayerKind::Attribute) {
        GDALRasterBand* band = ds_->GetRasterBand(plan.bands[0]);
        if (rounding) rounding->clear();
        if (WiderThanFloat32(band->GetRasterDataType())) {
            // Values a 32-bit float may not hold: each is checked against what
            // the mode keeps of it (loss-less: the value itself; lossy: the
            // bound) and its rounding is noted, so that errors can be measured
            // against the source's own values.
            std::vector<double> wide(nodes);
            err =
                band->RasterIO(GF_Read, x0, y0, columns, rows, wide.data(), columns, rows, GDT_Float64, 0, 0, nullptr);
            if (rounding) rounding->assign(nodes, 0.0);
            constexpr double kFloatMax = std::numeric_limits<float>::max();
            for (std::size_t i = 0; i < nodes && err == CE_None; ++i) {
                const double v = wide[i];
                const float f = std::isnan(v) || std::isinf(v)
                                    ? static_cast<float>(v)
                                    : static_cast<float>(std::clamp(v, -kFloatMax, kFloatMax));
                // Exact: f is v's nearest float (or the end of the range).
                const double change = std::isfinite(v) ? static_cast<double>(f) - v : 0.0;
                if (!std::isnan(v) && change != 0 && !(l.nodata && v == *l.nodata)) {
                    const bool beyondRange = std::fabs(v) > kFloatMax;
                    const bool beyondBound = l.lossy && l.maxAbsErr > 0 && std::fabs(change) > l.maxAbsErr;
                    if (!plan.acceptFloat32 && (!l.lossy || beyondRange || beyondBound)) {
                        const auto x = x0 + static_cast<int>(i % static_cast<std::size_t>(columns));
                        const auto y = y0 + static_cast<int>(i / static_cast<std::size_t>(columns));
                        const std::string why = !l.lossy ? "; loss-less mode keeps every value"
                                                : beyondRange
                                                    ? "; it is beyond the range of a 32-bit float"
                                                    : "; that alone is beyond the bound " + ShortNumber(l.maxAbsErr);
                        throw Error(path_,
                                    {Text("band " + std::to_string(plan.bands[0]) + " holds " + Number(v) +
                                          " at column " + std::to_string(x) + ", row " + std::to_string(y) +
                                          ", which a 32-bit float cannot hold exactly (it would become " + Number(f) +
                                          ")" + why),
                                     Mentioning(Mention::HowToAcceptFloat32)},
                                    ErrorKind::Unmet);
                    }
                    ++notes.roundedToFloat32;
                    notes.largestRounding = std::max(notes.largestRounding, std::fabs(change));
                    if (rounding) (*rounding)[i] = change;
                }
                std::memcpy(&out[4 * i], &f, 4);
            }
        } else {
            err = band->RasterIO(GF_Read, x0, y0, columns, rows, out.data(), columns, rows, GDT_Float32, 0, 0, nullptr);
        }
        for (std::size_t i = 0; i < nodes && err == CE_None; ++i) {
            float v;
            std::memcpy(&v, &out[4 * i], 4);
            if (std::isnan(v)) {
                notes.sawNaN = true;
                std::memcpy(&out[4 * i], &l.noValue, 4);
            }
        }
    } else if (l.kind == LayerKind::Rgba) {
        int map[4] = {plan.bands[0], plan.bands[1], plan.bands[2], plan.bands.size() > 3 ? plan.bands[3] : 0};
        const int n = static_cast<int>(plan.bands.size());
        err = ds_->RasterIO(GF_Read, x0, y0, columns, rows, out.data(), columns, rows, GDT_Byte, n, map, 4,
                            static_cast<GSpacing>(columns) * 4, 1, nullptr);
        if (err == CE_None && n == 3) {
            if (l.alpha == AlphaSource::NoData) {
                const auto nd = static_cast<std::uint8_t>(*l.nodata);
                for (std::size_t i = 0; i < nodes; ++i) {
                    std::uint8_t* p = &out[4 * i];
                    p[3] = p[0] == nd && p[1] == nd && p[2] == nd ? 0 : 255;
                }
            } else if (l.alpha == AlphaSource::Mask) {
                std::vector<std::uint8_t> mask(nodes);
                err =
                    ds_->GetRasterBand(plan.bands[0])
                        ->GetMaskBand()
                        ->RasterIO(GF_Read, x0, y0, columns, rows, mask.data(), columns, rows, GDT_Byte, 0, 0, nullptr);
                for (std::size_t i = 0; i < nodes; ++i) out[4 * i + 3] = mask[i];
            } else {
                for (std::size_t i = 0; i < nodes; ++i) out[4 * i + 3] = 255;
            }
        }
    } else {
        err = ds_->GetRasterBand(plan.bands[0])
                  ->RasterIO(GF_Read, x0, y0, columns, rows, out.data(), columns, rows, GDT_Byte, 0, 0, nullptr);
    }
    if (err == CE_None && plan.maskIsNoData) {
        err = MarkMaskedNodes(ds_->GetRasterBand(plan.bands[0]), l, x0, y0, columns, rows, out);
    }
    if (err != CE_None) {
        throw Error(path_, "cannot read rows " + std::to_string(y0) + " to " + std::to_string(y0 + rows - 1) +
                               (columns == width_
                                    ? std::string()
                                    : ", columns " + std::to_string(x0) + " to " + std::to_string(x0 + columns - 1)) +
                               " (" + GdalReason("read error") + ")");
    }
}

}  // namespace wavetile::wts
