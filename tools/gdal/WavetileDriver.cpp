// The driver's registration and CreateCopy: any raster GDAL reads written
// into a store through the store library, in one transaction, with GDAL's
// progress callback.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <new>

#include "WavetileDataset.hpp"
#include "wts/EncodeSettings.hpp"
#include "wts/Error.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::gdal {

// The creation options, with the largest tile side filled in.
const std::string& CreationOptions() {
    static const std::string list = [] {
        std::string xml = R"xml(<CreationOptionList>
  <Option name="MODE" type="string-select" default="LOSSY" description="Loss-less or lossy within REL_ERR">
    <Value>LOSSLESS</Value><Value>LOSSY</Value>
  </Option>
  <Option name="REL_ERR" type="float" default="0.01" description="Mean relative error a lossy tile may have (0 with MAX_Z_ERROR: the bound alone)"/>
  <Option name="MAX_Z_ERROR" type="float" description="Largest absolute error of any valid node of a lossy tile (RGBA: of the Y plane); default none"/>
  <Option name="STRICT" type="boolean" default="NO" description="Re-pack the lossy tiles that miss REL_ERR or MAX_Z_ERROR, at a tighter target or loss-less"/>
  <Option name="TILE" type="int" min="1" max="MAX_TILE_SIDE" default="256" description="Tile side in nodes"/>
  <Option name="LAYER_TYPE" type="string-select" default="AUTO" description="What the bands become">
    <Value>AUTO</Value><Value>ATTRIBUTE</Value><Value>GRAY</Value><Value>RGBA</Value><Value>SEMANTIC</Value>
  </Option>
  <Option name="NAME" type="string" description="Layer name (default: the source file name without extension)"/>
  <Option name="NUM_THREADS" type="string" default="ALL_CPUS" description="Worker threads: a number or ALL_CPUS"/>
  <Option name="APPEND_SUBDATASET" type="boolean" default="NO" description="Add the layers to an existing store"/>
  <Option name="OVERVIEWS" type="string" default="AUTO" description="Overview levels: AUTO (2x, 4x, ... until a level fits one tile), NONE or factors such as 2,4,8"/>
  <Option name="RESAMPLING" type="string-select" description="How overview nodes are computed (default: MODE for class layers, AVERAGE otherwise)">
    <Value>AVERAGE</Value><Value>NEAREST</Value><Value>MODE</Value>
  </Option>
  <Option name="ACCEPT_FLOAT32" type="boolean" default="NO" description="MODE=LOSSLESS: round values a 32-bit float cannot hold exactly instead of refusing the raster"/>
</CreationOptionList>)xml";
        const std::string placeholder = "MAX_TILE_SIDE";
        xml.replace(xml.find(placeholder), placeholder.size(), std::to_string(wts::kMaxTileSide));
        return xml;
    }();
    return list;
}

// Read by ReadThreads when a store is opened; unlike for writing, the default is one thread.
constexpr const char* kOpenOptions = R"xml(<OpenOptionList>
  <Option name="NUM_THREADS" type="string" default="1" description="Threads that decode the tiles of one read: a number or ALL_CPUS (default: GDAL_NUM_THREADS, else 1)"/>
</OpenOptionList>)xml";

namespace {

// The driver's words for what the store library's messages mention.
std::string DriverWording(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType:
            return "LAYER_TYPE=" + value;
        case wts::Mention::HowToReplace:
            return " (choose another NAME)";
        case wts::Mention::HowToAcceptFloat32:
            return " (ACCEPT_FLOAT32=YES accepts the conversion)";
        case wts::Mention::HowToNameBands: {
            std::string options;
            for (char c : value) options += c == ',' ? std::string(" -b ") : std::string(1, c);
            return " with gdal_translate, e.g. -b " + options + " -colorinterp red,green,blue";
        }
        case wts::Mention::HowToNameLayer:
            break;
    }
    return wts::LibraryWording(mention, value);
}

// BadRequest makes ReportFailure raise the error as CPLE_IllegalArg.
wts::Error OptionError(const std::string& reason) { return wts::Error("", reason, wts::ErrorKind::BadRequest); }

// How the driver's creation options name the encode settings (it takes no
// bands option: gdal_translate -b picks the bands).
wts::SettingNames DriverSettingNames() {
    return {.mode = "MODE",
            .relErr = "REL_ERR",
            .maxAbsErr = "MAX_Z_ERROR",
            .strict = "STRICT",
            .tileSize = "TILE",
            .layerType = "LAYER_TYPE",
            .bands = "BANDS",
            .overviews = "OVERVIEWS",
            .resampling = "RESAMPLING",
            .upperCaseWords = true};
}

std::string Lower(const char* text) { return CPLString(text).tolower(); }

// A number option: the whole text must be the number.
double ParseNumber(const char* key, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Refuses empty text, trailing characters as in "0.5x", and "nan" or "inf". A number too large
    // for a double becomes infinite in strtod and is refused as well.
    if (end == text || *end != '\0' || !std::isfinite(v)) {
        throw OptionError(std::string(key) + "=" + text + ": not a number");
    }
    return v;
}

int ParseInteger(const char* key, const char* text, int lo, int hi) {
    const double v = ParseNumber(key, text);
    if (v != std::floor(v) || v < lo || v > hi) {
        throw OptionError(std::string(key) + "=" + text + ": expected a whole number from " + std::to_string(lo) +
                          " to " + std::to_string(hi));
    }
    return static_cast<int>(v);
}

// A whole number, whose range is the encode settings' rule.
int ParseWhole(const char* key, const char* text) {
    const double v = ParseNumber(key, text);
    if (v != std::floor(v)) throw OptionError(std::string(key) + "=" + text + ": expected a whole number");
    if (std::fabs(v) > std::numeric_limits<int>::max()) {
        throw OptionError(std::string(key) + "=" + text + ": out of range");
    }
    return static_cast<int>(v);
}

struct Request {
    wts::EncodeSettings settings;
    wts::WriteOptions write;
    bool append = false;
};

Request ParseOptions(char** options, GDALDataset& source, const std::string& target) {
    wts::EncodeRequest q;
    if (const char* v = CSLFetchNameValue(options, "MODE")) q.mode = Lower(v);
    if (const char* v = CSLFetchNameValue(options, "REL_ERR")) q.relErr = ParseNumber("REL_ERR", v);
    if (const char* v = CSLFetchNameValue(options, "MAX_Z_ERROR")) q.maxAbsErr = ParseNumber("MAX_Z_ERROR", v);
    if (const char* v = CSLFetchNameValue(options, "STRICT")) q.strict = CPLTestBool(v);
    if (const char* v = CSLFetchNameValue(options, "TILE")) q.tileSize = ParseWhole("TILE", v);
    if (const char* v = CSLFetchNameValue(options, "LAYER_TYPE")) q.layerType = Lower(v);
    if (const char* v = CSLFetchNameValue(options, "OVERVIEWS")) q.overviews = Lower(v);
    if (const char* v = CSLFetchNameValue(options, "RESAMPLING")) q.resampling = Lower(v);
    q.acceptFloat32 = CPLFetchBool(options, "ACCEPT_FLOAT32", false);
    q.name = CSLFetchNameValueDef(options, "NAME", "");
    if (q.name.empty()) q.name = wts::LayerNameOf(source.GetDescription());
    if (q.name.empty()) q.name = wts::LayerNameOf(target);
    Request r;
    r.settings = wts::CheckEncodeRequest(q, DriverSettingNames());
    const std::string threads = CSLFetchNameValueDef(options, "NUM_THREADS", "ALL_CPUS");
    r.write.threads = EQUAL(threads.c_str(), "ALL_CPUS") ? wts::ResolveThreads(0)
                                                         : ParseInteger("NUM_THREADS", threads.c_str(), 1, 1024);
    r.append = CPLFetchBool(options, "APPEND_SUBDATASET", false);
    r.write.overwrite = false;  // without APPEND_SUBDATASET GDAL has removed the target already
    r.write.resampling = r.settings.resampling;
    return r;
}

}  // namespace

GDALDataset* CreateCopy(const char* path, GDALDataset* source, int /*strict*/, char** options,
                        GDALProgressFunc progress, void* progressData) {
    if (!progress) progress = GDALDummyProgress;
    const std::string target = path;
    try {
        const Request r = ParseOptions(options, *source, target);
        const std::string sourceName =
            source->GetDescription()[0] != '\0' ? std::string(source->GetDescription()) : std::string("source raster");
        const wts::RasterSource raster(*source, sourceName);
        const std::vector<wts::LayerPlan> plans = wts::PlanEncode(raster, r.settings, DriverSettingNames());
        std::int64_t total = 0, done = 0;
        for (const wts::LayerPlan& p : plans) {
            total += wts::TilesOfAllLevels(p.info);
            if (const std::string note = wts::MetadataLeftOutNote(p); !note.empty())
                CPLError(CE_Warning, CPLE_AppDefined, "%s: %s", target.c_str(), note.c_str());
        }
        wts::WriteHooks hooks;
        hooks.done = [&](std::int64_t tiles, std::int64_t) {
            done += tiles;
            if (!progress(static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(1, total)), nullptr,
                          progressData)) {
                throw wts::Error(target, "interrupted by the caller");
            }
        };
        if (!progress(0.0, nullptr, progressData)) throw wts::Error(target, "interrupted by the caller");
        for (const wts::LayerSummary& s : wts::WriteLayers(raster, target, plans, r.write, hooks)) {
            if (s.source.roundedToFloat32 == 0) continue;
            CPLError(CE_Warning, CPLE_AppDefined,
                     "%s: %s: %lld %s values rounded to 32-bit floats%s, by up to %g (counted in the error)",
                     target.c_str(), wts::LayerLabel(s.info.name).c_str(),
                     static_cast<long long>(s.source.roundedToFloat32), s.info.sourceType.c_str(),
                     s.info.lossy ? "" : " (ACCEPT_FLOAT32=YES)", s.source.largestRounding);
        }
        // A store of several layers opens as the list of them; the copy is
        // the layer just written when there is one.
        const std::string open =
            r.append && plans.size() == 1 ? "WAVETILE:" + target + ":" + plans.front().info.name : target;
        GDALOpenInfo info(open.c_str(), GA_ReadOnly);
        return WavetileDataset::Open(&info);
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory", target.c_str());
    } catch (const std::exception& e) {
        ReportFailure(e, CPLE_AppDefined);
    }
    return nullptr;
}

void ReportFailure(const std::exception& failure, CPLErrorNum number) {
    if (const auto* e = dynamic_cast<const wts::Error*>(&failure)) {
        // A bad request overrides the number the caller passed; the other kinds of wts::Error keep
        // it.
        if (e->kind() == wts::ErrorKind::BadRequest) number = CPLE_IllegalArg;
        // The message goes in as an argument and not as the format, so a percent sign in a path or
        // layer name is printed as it stands.
        CPLError(CE_Failure, number, "%s", e->Message(DriverWording).c_str());
    } else {
        CPLError(CE_Failure, number, "%s", failure.what());
    }
}

}  // namespace wavetile::gdal

// GDAL's plug-in loader calls GDALRegister_WAVETILE in gdal_WAVETILE.so.
extern "C" __attribute__((visibility("default"))) void GDALRegister_WAVETILE() {
    if (!GDAL_CHECK_VERSION("WAVETILE")) return;
    if (GDALGetDriverByName("WAVETILE") != nullptr) return;
    // The codec's messages become part of the failing tile's CPLError.
    wavetile::wts::CaptureCodecMessages();
    auto* driver = new GDALDriver();
    driver->SetDescription("WAVETILE");
    driver->SetMetadataItem(GDAL_DCAP_RASTER, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "wavetile tile store");
    driver->SetMetadataItem(GDAL_DMD_EXTENSIONS, "wts");
    driver->SetMetadataItem(GDAL_DMD_CREATIONDATATYPES, "Byte UInt16 Int16 UInt32 Int32 Float32 Float64");
    driver->SetMetadataItem(GDAL_DMD_CREATIONOPTIONLIST, wavetile::gdal::CreationOptions().c_str());
    driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST, wavetile::gdal::kOpenOptions);
    driver->SetMetadataItem(GDAL_DMD_SUBDATASETS, "YES");
    driver->SetMetadataItem(GDAL_DCAP_CREATECOPY, "YES");
    driver->pfnIdentify = wavetile::gdal::WavetileDataset::Identify;
    driver->pfnOpen = wavetile::gdal::WavetileDataset::Open;
    driver->pfnCreateCopy = wavetile::gdal::CreateCopy;
    GetGDALDriverManager()->RegisterDriver(driver);
}
