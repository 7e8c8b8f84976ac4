// What a raster says about its values (each band's scale, offset, unit type,
// description and metadata, and the dataset's metadata), through encode and
// every reader of a store: `wavetile decode` into GeoTIFF, HFA and netCDF,
// and the GDAL driver.
#include <cmath>
#include <set>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

constexpr int kWidth = 40, kHeight = 30;

using Items = std::map<std::string, std::string>;

// What a band says about its values, with GDAL's defaults where it says nothing.
struct BandMeaning {
    double scale = 1, offset = 0;
    std::string unit, description;
    Items metadata;
};

// The items of an object's default metadata domain.
Items MetadataOf(GDALMajorObject* object) {
    Items out;
    for (char** item = object->GetMetadata(); item && *item; ++item) {
        char* key = nullptr;
        const char* value = CPLParseNameValue(*item, &key);
        if (key && value) out[key] = value;
        CPLFree(key);
    }
    return out;
}

// A two-band Int16 GeoTIFF whose bands have scalings, descriptions and
// metadata of their own, and dataset metadata.
const std::vector<BandMeaning> kGenerated{{0.01, 273.15, "K", "surface", {{"QUALITY", "checked"}}},
                                          {0.5, 0, "m", "depth", {{"NETCDF_DIM_time", "1460"}}}};
const Items kGeneratedDataset{{"SENSOR", "gauge 7"}, {"NC_GLOBAL#title", "a generated raster"}};

void WriteGenerated(const std::string& path) {
    GDALAllRegister();
    GDALDataset* ds =
        GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path.c_str(), kWidth, kHeight, 2, GDT_Int16, nullptr);
    ASSERT_NE(ds, nullptr);
    const double geo[6] = {400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0};
    ds->SetGeoTransform(const_cast<double*>(geo));
    std::vector<double> v(static_cast<std::size_t>(kWidth) * kHeight);
    for (int b = 1; b <= 2; ++b) {
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::round(1000 * std::sin(0.01 * i * b));
        GDALRasterBand* band = ds->GetRasterBand(b);
        ASSERT_EQ(
            band->RasterIO(GF_Write, 0, 0, kWidth, kHeight, v.data(), kWidth, kHeight, GDT_Float64, 0, 0, nullptr),
            CE_None);
        const BandMeaning& m = kGenerated[static_cast<std::size_t>(b - 1)];
        band->SetScale(m.scale);
        band->SetOffset(m.offset);
        band->SetUnitType(m.unit.c_str());
        band->SetDescription(m.description.c_str());
        for (const auto& [key, value] : m.metadata) band->SetMetadataItem(key.c_str(), value.c_str());
    }
    for (const auto& [key, value] : kGeneratedDataset) ds->SetMetadataItem(key.c_str(), value.c_str());
    GDALClose(ds);
}

// The bands of a raster as GDAL reads them; `perBand` names the dataset of
// each band (netCDF keeps the bands of a file as variables of their own).
std::vector<BandMeaning> ReadMeanings(const std::string& path, int bands, bool perBand = false) {
    std::vector<BandMeaning> out;
    for (int b = 1; b <= bands; ++b) {
        const std::string name = perBand && bands > 1 ? "NETCDF:\"" + path + "\":Band" + std::to_string(b) : path;
        GDALDataset* ds = GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        EXPECT_NE(ds, nullptr) << name;
        if (!ds) return out;
        GDALRasterBand* band = ds->GetRasterBand(perBand && bands > 1 ? 1 : b);
        BandMeaning m;
        m.scale = band->GetScale();
        m.offset = band->GetOffset();
        m.unit = band->GetUnitType();
        m.description = band->GetDescription();
        m.metadata = MetadataOf(band);
        out.push_back(m);
        GDALClose(ds);
    }
    return out;
}

Items DatasetMetadata(const std::string& path) {
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    EXPECT_NE(ds, nullptr) << path;
    if (!ds) return {};
    Items out = MetadataOf(ds);
    GDALClose(ds);
    return out;
}

// netCDF keeps dataset items as global attributes (NC_GLOBAL#KEY, and
// NC_GLOBAL#GDAL_KEY for one GDAL named) and band items as attributes of the
// band's variable. GDAL's netCDF writer takes the NETCDF_DIM_ items for
// dimensions and writes the attributes of scale, offset, unit, no-data and
// the variable's name itself; items of other variables (var#key) have none
// to go to: those are not checked there.
std::optional<std::string> NetcdfKey(const std::string& key, bool band) {
    static const std::set<std::string> kWrittenByGdal{"scale_factor", "add_offset",    "units",
                                                      "_FillValue",   "missing_value", "NETCDF_VARNAME"};
    if (key.starts_with("NETCDF_DIM_") || (band && kWrittenByGdal.contains(key))) return std::nullopt;
    if (band || key.starts_with("NC_GLOBAL#")) return key;
    if (key.find('#') != std::string::npos) return std::nullopt;
    return "NC_GLOBAL#GDAL_" + key;
}

// Every item of `want` in `got`, named as the reader names it.
void ExpectItems(const Items& want, const Items& got, bool netcdf, bool band) {
    for (const auto& [key, value] : want) {
        const std::optional<std::string> name = netcdf ? NetcdfKey(key, band) : key;
        if (!name) continue;
        const auto it = got.find(*name);
        if (it == got.end()) {
            ADD_FAILURE() << *name << " is missing";
        } else {
            EXPECT_EQ(it->second, value) << *name;
        }
    }
}

TEST(Metadata, ScalingDescriptionsAndMetadataComeBackThroughEveryReader) {
    CPLSetConfigOption("GDAL_DRIVER_PATH", WAVETILE_GDAL_PLUGIN_DIR);
    GDALAllRegister();
    ASSERT_NE(GDALGetDriverByName("WAVETILE"), nullptr);
    TempDir dir;
    const std::string generated = dir / "generated.tif";
    WriteGenerated(generated);
    struct Source {
        std::string name, path;
    };
    std::vector<Source> sources{{"generated", generated}};
    if (!SharedData().empty()) sources.push_back({"sst", SharedData() + "/sst_masked_int16.tif"});
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        if (!std::filesystem::exists(s.path)) continue;
        GDALDataset* source = GDALDataset::Open(s.path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(source, nullptr);
        const int bands = source->GetRasterCount();
        GDALClose(source);
        const std::vector<BandMeaning> want = ReadMeanings(s.path, bands);
        const Items wantDataset = DatasetMetadata(s.path);
        ASSERT_FALSE(wantDataset.empty());
        const std::string store = dir / (s.name + ".wts");
        const ToolRun enc = RunTool({"encode", s.path, store, "--mode", "lossless", "-q"});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        struct Reader {
            std::string name, path;
            bool descriptions, perBand = false;
        };
        std::vector<Reader> readers{{"driver", store, true}};
        for (const std::string ext : {"tif", "img", "nc"}) {
            const std::string out = dir / (s.name + "." + ext);
            const ToolRun dec = RunTool({"decode", store, out, "-q"});
            ASSERT_EQ(dec.exitCode, 0) << dec.err;
            // HFA names unnamed bands itself; netCDF has no band descriptions.
            readers.push_back({ext, out, ext != "nc", ext == "nc"});
        }
        for (const Reader& r : readers) {
            SCOPED_TRACE(r.name);
            const std::vector<BandMeaning> got = ReadMeanings(r.path, bands, r.perBand);
            ASSERT_EQ(got.size(), want.size());
            ExpectItems(wantDataset,
                        DatasetMetadata(r.perBand && bands > 1 ? "NETCDF:\"" + r.path + "\":Band1" : r.path), r.perBand,
                        false);
            for (std::size_t b = 0; b < want.size(); ++b) {
                EXPECT_DOUBLE_EQ(got[b].scale, want[b].scale) << "band " << b + 1;
                EXPECT_DOUBLE_EQ(got[b].offset, want[b].offset) << "band " << b + 1;
                EXPECT_EQ(got[b].unit, want[b].unit) << "band " << b + 1;
                ExpectItems(want[b].metadata, got[b].metadata, r.perBand, true);
                if (r.descriptions && !(r.name == "img" && want[b].description.empty())) {
                    EXPECT_EQ(got[b].description, want[b].description) << "band " << b + 1;
                }
            }
        }
    }
}

}  // namespace
}  // namespace wavetile::testing

namespace wavetile::testing {
namespace {

// A source of more metadata than a layer keeps: the items that fit are
// kept, the rest left out with a note, and the layer still encodes.
TEST(Metadata, ItemsBeyondTheLimitAreLeftOutWithANote) {
    TempDir dir;
    const std::string tif = dir / "wordy.tif", store = dir / "wordy.wts", back = dir / "back.tif";
    WriteRaster(tif, RasterShape{});
    GDALDataset* ds = GDALDataset::Open(tif.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
    ASSERT_NE(ds, nullptr);
    const std::string value(1000, 'v');
    for (int i = 0; i < 100; ++i) ds->SetMetadataItem(("ITEM_" + std::to_string(100 + i)).c_str(), value.c_str());
    GDALClose(ds);
    const ToolRun enc = RunTool({"encode", tif, store, "-q"});
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    EXPECT_NE(enc.err.find("metadata items of the source left out"), std::string::npos) << enc.err;
    ASSERT_EQ(RunTool({"decode", store, back, "-q"}).exitCode, 0);
    const Items kept = DatasetMetadata(back);
    int items = 0;
    for (const auto& [key, v] : kept) {
        if (!key.starts_with("ITEM_")) continue;
        ++items;
        EXPECT_EQ(v, value) << key;
    }
    EXPECT_GT(items, 50);
    EXPECT_LT(items, 100);
}

}  // namespace
}  // namespace wavetile::testing
