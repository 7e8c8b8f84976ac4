// wavetile.Store and the pieces wavetile.dask is built from: the tile store
// read into numpy arrays and written from them through the store library,
// the layer plan of a raster as `wavetile encode` makes it, the packing of
// single tiles of a raster and the one writer of packed tiles.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bindings.hpp"
#include "wts/LayerReader.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/RasterSource.hpp"
#include "wts/Summary.hpp"
#include "wts/TileCoder.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::python {

namespace py = pybind11;

namespace {

// The words of this module's arguments for what the store library's
// messages mention.
std::string PythonWording(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType:
            return "layer=" + value;
        case wts::Mention::HowToNameBands: {
            std::string list;
            for (char c : value) list += c == ',' ? std::string(", ") : std::string(1, c);
            return " with bands=[" + list + "] (plan_layers, encode_raster), or write those bands of the array";
        }
        case wts::Mention::HowToReplace:
            return " (pass overwrite=True to replace it)";
        case wts::Mention::HowToAcceptFloat32:
            return " (pass accept_float32=True to accept the conversion)";
        case wts::Mention::HowToNameLayer:
            return " with layer=";
    }
    return wts::LibraryWording(mention, value);
}

// ---- layers as Python sees them ------------------------------------------

py::dict InfoToDict(const wts::LayerInfo& l) {
    py::dict d;
    d["name"] = l.name;
    d["width"] = l.width;
    d["height"] = l.height;
    d["tile_size"] = l.tileSize;
    d["layer_type"] = wts::KindName(l.kind);
    d["mode"] = l.lossy ? "lossy" : "lossless";
    d["rel_err"] = l.relErr;
    d["max_abs_err"] = l.maxAbsErr;
    d["strict"] = l.strict;
    d["no_value"] = l.noValue;
    d["nodata"] = l.nodata ? py::object(py::float_(*l.nodata)) : py::object(py::none());
    d["geotransform"] = l.geoTransform ? py::object(py::tuple(py::cast(*l.geoTransform))) : py::object(py::none());
    d["crs"] = l.crsWkt;
    d["description"] = l.description;
    d["source"] = l.source;
    d["source_type"] = l.sourceType;
    d["alpha"] = wts::AlphaName(l.alpha);
    d["palette"] = py::bytes(reinterpret_cast<const char*>(l.palette.data()), l.palette.size());
    d["measured"] = l.measured;
    d["attribute_table"] = l.attributeTable;
    py::list bands;
    for (const wts::BandInfo& b : l.bands) bands.append(py::make_tuple(b.description, b.color));
    d["bands"] = bands;
    return d;
}

wts::LayerInfo InfoFromDict(const py::dict& d) {
    wts::LayerInfo l;
    l.name = d["name"].cast<std::string>();
    l.width = d["width"].cast<int>();
    l.height = d["height"].cast<int>();
    l.tileSize = d["tile_size"].cast<int>();
    const auto kind = wts::KindFromName(d["layer_type"].cast<std::string>());
    if (!kind) throw py::value_error("unknown layer type " + d["layer_type"].cast<std::string>());
    l.kind = *kind;
    l.lossy = d["mode"].cast<std::string>() == "lossy";
    l.relErr = d["rel_err"].cast<double>();
    l.maxAbsErr = d.contains("max_abs_err") ? d["max_abs_err"].cast<double>() : 0.0;  // 0: no bound
    l.strict = d["strict"].cast<bool>();
    l.noValue = d["no_value"].cast<float>();
    if (!d["nodata"].is_none()) l.nodata = d["nodata"].cast<double>();
    if (!d["geotransform"].is_none()) l.geoTransform = d["geotransform"].cast<std::array<double, 6>>();
    l.crsWkt = d["crs"].cast<std::string>();
    l.description = d["description"].cast<std::string>();
    l.source = d["source"].cast<std::string>();
    l.sourceType = d["source_type"].cast<std::string>();
    l.alpha = wts::AlphaFromName(d["alpha"].cast<std::string>());
    const std::string palette = d["palette"].cast<std::string>();
    l.palette.assign(palette.begin(), palette.end());
    l.measured = d["measured"].cast<std::string>();
    if (d.contains("attribute_table")) l.attributeTable = d["attribute_table"].cast<std::string>();
    if (d.contains("bands")) {
        for (const auto& b : d["bands"].cast<std::vector<std::pair<std::string, std::string>>>()) {
            l.bands.push_back({b.first, b.second});
        }
    }
    if (l.width < 1 || l.height < 1 || l.tileSize < 1 || l.tileSize > 8192) throw py::value_error("bad layer sizes");
    return l;
}

// One field of each band a reader gives (wts::LayerBands), as a tuple.
py::tuple OfEachBand(const wts::LayerInfo& l, std::string wts::BandInfo::*field) {
    py::list out;
    for (const wts::BandInfo& b : wts::LayerBands(l)) out.append(b.*field);
    return py::tuple(out);
}

// ---- reading --------------------------------------------------------------

// The numpy dtype of a layer's source type.
py::dtype LayerDtype(const wts::LayerInfo& l) {
    switch (wts::LayerDataType(l)) {
        case GDT_Byte:
            return py::dtype::of<std::uint8_t>();
        case GDT_UInt16:
            return py::dtype::of<std::uint16_t>();
        case GDT_Int16:
            return py::dtype::of<std::int16_t>();
        case GDT_UInt32:
            return py::dtype::of<std::uint32_t>();
        case GDT_Int32:
            return py::dtype::of<std::int32_t>();
        case GDT_UInt64:
            return py::dtype::of<std::uint64_t>();
        case GDT_Int64:
            return py::dtype::of<std::int64_t>();
        case GDT_Float64:
            return py::dtype::of<double>();
        default:
            return py::dtype::of<float>();
    }
}

// H x W, H x W x 4 for RGBA layers, and H x W x B for a layer of B stored
// bands: a view of B x H x W nodes, band after band, as they are decoded.
py::array NewLayerArray(const wts::LayerInfo& l, int rows, int columns) {
    const py::ssize_t h = rows, w = columns;
    if (l.kind == wts::LayerKind::Rgba) return py::array_t<std::uint8_t>({h, w, py::ssize_t{4}});
    const py::dtype type = LayerDtype(l);
    if (l.StoredBands() == 1) return py::array(type, {h, w});
    const py::ssize_t item = type.itemsize();
    return py::array(type, {h, w, py::ssize_t{l.StoredBands()}}, {w * item, item, h * w * item});
}

// Unpacks a window of a plane of a layer into `out` with the values written
// back, in the layer's source type, on `threads` threads. Runs without the GIL.
void ReadPlaneWindow(wts::TileStore& store, const wts::LayerInfo& l, const wts::Window& window, int threads,
                     std::uint8_t* out) {
    const std::size_t nodes = static_cast<std::size_t>(window.width) * static_cast<std::size_t>(window.height);
    const GDALDataType type = wts::LayerDataType(l);
    if (l.kind != wts::LayerKind::Attribute || type == GDT_Float32) {
        wts::DecodeWindow(store, l, window, threads, out);
        l.ToOutputValues(out, nodes);
        return;
    }
    std::vector<std::uint8_t> floats(nodes * 4);
    wts::DecodeWindow(store, l, window, threads, floats.data());
    l.ToOutputValues(floats.data(), nodes);
    wts::ConvertNodes(l, floats.data(), nodes, type, out);
}

// The same for every stored band of `full` (the layer at full resolution) at
// `level`, into the memory of NewLayerArray.
void ReadWindow(wts::TileStore& store, const wts::LayerInfo& full, int level, const wts::Window& window, int threads,
                std::uint8_t* out) {
    const std::size_t planeBytes = static_cast<std::size_t>(window.width) * static_cast<std::size_t>(window.height) *
                                   static_cast<std::size_t>(GDALGetDataTypeSizeBytes(wts::LayerDataType(full)));
    for (int band = 0; band < full.StoredBands(); ++band) {
        ReadPlaneWindow(store, full.Plane(level, band), window, threads,
                        out + static_cast<std::size_t>(band) * planeBytes);
    }
}

// Worker threads as the tool takes them: 0 (every core) to 1024.
void CheckThreads(int threads) {
    if (threads < 0 || threads > 1024) {
        throw py::value_error("threads must be 0 (every core) to 1024, not " + std::to_string(threads));
    }
}

// The fields of a summary of the store library as a dict, in their order:
// what `wavetile encode --json` writes for the same layer.
py::dict FieldsToDict(const wts::Summary& fields) {
    py::dict d;
    for (const wts::SummaryField& f : fields) {
        switch (f.type) {
            case wts::SummaryField::Type::Null:
                d[f.key.c_str()] = py::none();
                break;
            case wts::SummaryField::Type::Flag:
                d[f.key.c_str()] = f.flag;
                break;
            case wts::SummaryField::Type::Integer:
                d[f.key.c_str()] = f.integer;
                break;
            case wts::SummaryField::Type::Number:
                d[f.key.c_str()] = f.number;
                break;
            case wts::SummaryField::Type::Text:
                d[f.key.c_str()] = f.text;
                break;
            case wts::SummaryField::Type::Texts:
                d[f.key.c_str()] = py::cast(f.texts);
                break;
            case wts::SummaryField::Type::Fields:
                d[f.key.c_str()] = FieldsToDict(f.fields);
                break;
            case wts::SummaryField::Type::List: {
                py::list items;
                for (const wts::SummaryField& item : f.fields) items.append(FieldsToDict(item.fields));
                d[f.key.c_str()] = items;
                break;
            }
        }
    }
    return d;
}

// Used by Store.write and by finish_layer, so a direct and a distributed encode report a layer in
// the same form.
py::dict SummaryToDict(const wts::LayerSummary& s) { return FieldsToDict(wts::PackedLayerFields(s)); }

// ---- writing numpy arrays -------------------------------------------------

// Whether GDAL's MEM driver can read the array through its strides: it
// takes positive offsets of aligned items only.
bool GdalReadableStrides(const py::array& a) {
    // A reversed view has a negative stride and a broadcast one a zero stride. A float32 array of
    // 100 x 200 nodes has strides 800 and 4; its a[::-1] has -800 and 4, fails here, and is copied
    // by Write.
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.strides(d) <= 0) return false;
    }
    return a.attr("flags").attr("aligned").cast<bool>();
}

// Lets a unique_ptr close the dataset on every way out, including the throws in WrapArray after
// the dataset exists.
struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

// Compares dtype objects by identity, so byte-swapped variants of these types are refused along
// with types not listed, such as int64.
GDALDataType GdalTypeOf(const py::dtype& t) {
    if (t.is(py::dtype::of<std::uint8_t>())) return GDT_Byte;
    if (t.is(py::dtype::of<std::uint16_t>())) return GDT_UInt16;
    if (t.is(py::dtype::of<std::int16_t>())) return GDT_Int16;
    if (t.is(py::dtype::of<std::uint32_t>())) return GDT_UInt32;
    if (t.is(py::dtype::of<std::int32_t>())) return GDT_Int32;
    if (t.is(py::dtype::of<float>())) return GDT_Float32;
    if (t.is(py::dtype::of<double>())) return GDT_Float64;
    throw py::type_error("write takes arrays of uint8, (u)int16, (u)int32, float32 or float64, not dtype " +
                         py::str(py::object(t)).cast<std::string>());
}

// The type of an array write takes, checked with its shape before anything
// is copied.
GDALDataType WritableType(const py::array& a) {
    const GDALDataType type = GdalTypeOf(a.dtype());
    if (a.ndim() != 2 && a.ndim() != 3) throw py::value_error("write takes an H x W or H x W x BANDS array");
    const py::ssize_t h = a.shape(0), w = a.shape(1), bands = a.ndim() == 3 ? a.shape(2) : 1;
    if (h < 1 || w < 1 || bands < 1 || h > INT32_MAX || w > INT32_MAX || bands > 65535) {
        throw py::value_error("write takes an array of at least 1 x 1 nodes and 1 to 65535 bands");
    }
    return type;
}

// An in-memory GDAL raster over the array's own buffer (H x W: one band;
// H x W x B: B bands, read through the array's strides, so that a view of
// bands-first data needs no copy), so that the layers are planned and read
// exactly as for a raster file. Arrays whose strides GDAL cannot take
// come copied in C order. The bands get `descriptions` and the colour
// interpretations named in `colours` (GDAL's names); without them 3 or 4
// uint8 bands are colour (red, green, blue, alpha).
std::unique_ptr<GDALDataset, DatasetCloser> WrapArray(const py::array& a, const py::object& geotransform,
                                                      const py::object& crs, const py::object& palette,
                                                      const std::optional<std::vector<std::string>>& descriptions,
                                                      const std::optional<std::vector<std::string>>& colours) {
    const GDALDataType type = WritableType(a);
    const py::ssize_t h = a.shape(0), w = a.shape(1), bands = a.ndim() == 3 ? a.shape(2) : 1;
    const py::ssize_t lineStride = a.strides(0), pixelStride = a.strides(1);
    const py::ssize_t bandStride = a.ndim() == 3 ? a.strides(2) : 0;
    wts::InitGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    std::unique_ptr<GDALDataset, DatasetCloser> ds(
        mem->Create("", static_cast<int>(w), static_cast<int>(h), 0, type, nullptr));
    if (!ds) throw wts::Error("numpy array", wts::GdalReason("GDAL cannot wrap it"));
    auto* base = static_cast<std::uint8_t*>(const_cast<void*>(a.data()));
    for (py::ssize_t b = 0; b < bands; ++b) {
        char pointer[64], pixel[64], line[64];
        std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<void*>(base + b * bandStride));
        std::snprintf(pixel, sizeof pixel, "PIXELOFFSET=%lld", static_cast<long long>(pixelStride));
        std::snprintf(line, sizeof line, "LINEOFFSET=%lld", static_cast<long long>(lineStride));
        const char* options[] = {pointer, pixel, line, nullptr};
        if (ds->AddBand(type, const_cast<char**>(options)) != CE_None) {
            throw wts::Error("numpy array", wts::GdalReason("GDAL cannot wrap it"));
        }
    }
    const auto perBand = [&](const std::optional<std::vector<std::string>>& v, const char* what) {
        if (v && static_cast<py::ssize_t>(v->size()) != bands) {
            throw py::value_error(std::string(what) + " has " + std::to_string(v->size()) + " entries for " +
                                  std::to_string(bands) + (bands == 1 ? " band" : " bands"));
        }
    };
    perBand(descriptions, "descriptions");
    perBand(colours, "colorinterp");
    for (int b = 0; b < static_cast<int>(bands); ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b + 1);
        if (descriptions) band->SetDescription((*descriptions)[static_cast<std::size_t>(b)].c_str());
        if (colours) {
            const std::string& name = (*colours)[static_cast<std::size_t>(b)];
            const GDALColorInterp ci = GDALGetColorInterpretationByName(name.c_str());
            if (ci == GCI_Undefined && !EQUAL(name.c_str(), "undefined")) {
                throw py::value_error("colorinterp: GDAL has no colour interpretation '" + name + "'");
            }
            band->SetColorInterpretation(ci);
        } else if (type == GDT_Byte && (bands == 3 || bands == 4)) {
            const GDALColorInterp colour[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
            band->SetColorInterpretation(colour[b]);
        }
    }
    if (!geotransform.is_none()) {
        auto g = geotransform.cast<std::array<double, 6>>();
        if (!wts::IsUsableGeoTransform(g)) {
            throw py::value_error("geotransform must be six finite numbers whose pixel axes span an area");
        }
        ds->SetGeoTransform(g.data());
    }
    if (!crs.is_none()) {
        const std::string text = crs.cast<std::string>();
        OGRSpatialReference srs;
        if (srs.SetFromUserInput(text.c_str()) != OGRERR_NONE) {
            throw py::value_error("crs: GDAL does not know '" + text.substr(0, 80) + "'");
        }
        ds->SetSpatialRef(&srs);
    }
    if (!palette.is_none()) {
        const auto p = py::array_t<int, py::array::c_style | py::array::forcecast>::ensure(palette);
        if (!p || p.ndim() != 2 || (p.shape(1) != 3 && p.shape(1) != 4) || p.shape(0) < 1 || p.shape(0) > 256) {
            throw py::value_error("palette is a list of 1 to 256 (r, g, b) or (r, g, b, a) entries");
        }
        GDALColorTable table;
        for (py::ssize_t i = 0; i < p.shape(0); ++i) {
            const auto c = [&](py::ssize_t k) { return static_cast<short>(std::clamp(p.at(i, k), 0, 255)); };
            const GDALColorEntry e{c(0), c(1), c(2), p.shape(1) == 4 ? c(3) : short{255}};
            table.SetColorEntry(static_cast<int>(i), &e);
        }
        ds->GetRasterBand(1)->SetColorTable(&table);
    }
    return ds;
}

wts::LayerChoice MakeChoice(const std::string& layer, const std::optional<std::string>& mode,
                            const std::optional<double>& relErr, const std::optional<double>& maxAbsErr, bool strict,
                            int tileSize, const std::optional<double>& nodata, const std::string& name,
                            const std::vector<int>& bands) {
    if (layer != "auto" && !wts::KindFromName(layer)) {
        throw py::value_error("layer must be 'auto', 'attribute', 'gray', 'rgba' or 'semantic', not '" + layer + "'");
    }
    if (mode && *mode != "lossy" && *mode != "lossless") {
        throw py::value_error("mode must be 'lossy' or 'lossless', not '" + *mode + "'");
    }
    if (relErr && (!(*relErr >= 0) || !std::isfinite(*relErr))) {
        throw py::value_error("rel_err must be a positive number (or 0 with max_abs_err)");
    }
    if (relErr && mode == "lossless") throw py::value_error("rel_err applies to mode='lossy' only");
    if (maxAbsErr && (!(*maxAbsErr > 0) || !std::isfinite(*maxAbsErr))) {
        throw py::value_error("max_abs_err must be a positive number");
    }
    if (maxAbsErr && mode == "lossless") throw py::value_error("max_abs_err applies to mode='lossy' only");
    if (relErr == 0.0 && !maxAbsErr)
        throw py::value_error("rel_err=0 needs max_abs_err (exact tiles: mode='lossless')");
    if (tileSize < 1 || tileSize > 8192) throw py::value_error("tile_size must be 1 to 8192");
    wts::LayerChoice c;
    c.kind = layer;
    c.bands = bands;
    c.nodata = nodata;
    c.name = name;
    c.tileSize = tileSize;
    c.lossy = !mode || *mode == "lossy";
    c.modeGiven = mode.has_value() || relErr.has_value() || maxAbsErr.has_value() || strict;
    c.relErr = relErr.value_or(0.01);
    c.maxAbsErr = maxAbsErr.value_or(0.0);
    c.strict = strict;
    return c;
}

// ---- the pieces of a distributed encode -----------------------------------

py::tuple StatsToTuple(const wts::ErrorStats& e) {
    // The seven positions are read back by index in StatsFromTuple, so both have to change
    // together.
    return py::make_tuple(e.sumRelative, e.relativeCount, e.maxAbsolute, e.sumSquares, e.count, e.changed,
                          e.noDataMismatches);
}

void StatsFromTuple(const py::tuple& s, wts::ErrorStats& e) {
    // Catches a tuple of another length, but not one whose numbers changed places; those would be
    // read into the wrong fields if their types allow it.
    if (s.size() != 7) throw py::value_error("not a packed tile");
    e.sumRelative = s[0].cast<double>();
    e.relativeCount = s[1].cast<std::int64_t>();
    e.maxAbsolute = s[2].cast<double>();
    e.sumSquares = s[3].cast<double>();
    e.count = s[4].cast<std::int64_t>();
    e.changed = s[5].cast<std::int64_t>();
    e.noDataMismatches = s[6].cast<std::int64_t>();
}

py::tuple TileToTuple(const wts::StoredTile& t, const wts::TileErrors& e) {
    return py::make_tuple(t.band, t.row, t.column, t.kind, t.rawBytes, t.relErr, t.maxAbsErr, t.repacked, t.crc,
                          py::bytes(reinterpret_cast<const char*>(t.record.data()), t.record.size()),
                          StatsToTuple(e.judged), StatsToTuple(e.colour), e.alphaMaxAbsolute);
}

void TileFromTuple(const py::tuple& p, wts::StoredTile& t, wts::TileErrors& e) {
    if (p.size() != 13) throw py::value_error("not a packed tile");
    t.band = p[0].cast<int>();
    t.row = p[1].cast<int>();
    t.column = p[2].cast<int>();
    t.kind = p[3].cast<int>();
    t.rawBytes = p[4].cast<std::int64_t>();
    t.relErr = p[5].cast<double>();
    t.maxAbsErr = p[6].cast<double>();
    t.repacked = p[7].cast<bool>();
    t.crc = p[8].cast<std::uint32_t>();
    const std::string record = p[9].cast<std::string>();
    t.record.assign(record.begin(), record.end());
    StatsFromTuple(p[10].cast<py::tuple>(), e.judged);
    StatsFromTuple(p[11].cast<py::tuple>(), e.colour);
    e.alphaMaxAbsolute = p[12].cast<double>();
}

// What reading tiles noticed: (saw NaN, values rounded to 32-bit floats,
// the largest rounding), merged over the tasks of a layer in Python.
py::tuple NotesToTuple(const wts::SourceNotes& n) {
    // The order is fixed by NotesFromTuple and by the Python code that merges the notes of a
    // layer's tasks.
    return py::make_tuple(n.sawNaN, n.roundedToFloat32, n.largestRounding);
}

wts::SourceNotes NotesFromTuple(const py::tuple& t) {
    if (t.size() != 3) throw py::value_error("not the notes of a source");
    wts::SourceNotes n;
    n.sawNaN = t[0].cast<bool>();
    n.roundedToFloat32 = t[1].cast<std::int64_t>();
    n.largestRounding = t[2].cast<double>();
    return n;
}

// The one writer of a distributed encode: the tiles packed elsewhere go
// into the store in one transaction, layer after layer, in row-major order.
class PackedLayerWriter {
public:
    PackedLayerWriter(const std::string& path, const std::vector<std::string>& names, bool overwrite)
        : transaction_(path, names, Options(overwrite)) {
        wts::CaptureCodecMessages();
    }
    void BeginLayer(const py::dict& info) {
        Guard([&] { recorder_ = std::make_unique<wts::LayerRecorder>(transaction_.store(), InfoFromDict(info)); });
    }
    void AddTiles(const py::list& tiles) {
        if (!recorder_) throw py::value_error("add_tiles before begin_layer");
        std::vector<std::pair<wts::StoredTile, wts::TileErrors>> parsed(tiles.size());
        for (std::size_t i = 0; i < tiles.size(); ++i)
            TileFromTuple(tiles[i].cast<py::tuple>(), parsed[i].first, parsed[i].second);
        Guard([&] {
            for (const auto& [t, e] : parsed) recorder_->Add(t, e);
        });
    }
    py::dict FinishLayer(const py::tuple& notes, double seconds) {
        if (!recorder_) throw py::value_error("finish_layer before begin_layer");
        const wts::SourceNotes source = NotesFromTuple(notes);
        wts::LayerSummary s;
        Guard([&] { s = recorder_->Finish(source.sawNaN, seconds); });
        s.source = source;
        recorder_.reset();
        return SummaryToDict(s);
    }
    void Commit() {
        Guard([&] { transaction_.Commit(); });
    }
    std::string Abandon() {
        recorder_.reset();
        return transaction_.Abandon();
    }

private:
    // Static because it runs in the constructor's initializer list, before any member exists.
    static wts::WriteOptions Options(bool overwrite) {
        wts::WriteOptions o;
        o.overwrite = overwrite;
        return o;
    }
    template <class F>
    void Guard(F&& f) {
        // Runs one step on the store. A wts::Error ends the whole encode: the recorder goes, the
        // transaction is abandoned and what Abandon returns is noted on the error passed on. Other
        // exceptions leave both in place.
        try {
            f();
        } catch (const wts::Error& e) {
            recorder_.reset();
            throw e.Noting(transaction_.Abandon());
        }
    }

    wts::WriteTransaction transaction_;
    // Declared after the transaction so that it is destroyed first, while the store it was built
    // on still exists.
    std::unique_ptr<wts::LayerRecorder> recorder_;
};

// Reads tiles (stored band, row, column) of a planned layer from the raster
// at `path` and packs them as `wavetile encode` does. Runs without the GIL.
py::tuple PackTiles(const std::string& path, const py::dict& info, const std::vector<int>& bands,
                    const std::vector<std::tuple<int, int, int>>& tiles, bool acceptFloat32) {
    wts::LayerPlan plan;
    plan.info = InfoFromDict(info);
    plan.bands = bands;
    plan.acceptFloat32 = acceptFloat32;
    std::vector<wts::StoredTile> packed(tiles.size());
    std::vector<wts::TileErrors> errors(tiles.size());
    wts::SourceNotes notes;
    {
        py::gil_scoped_release release;
        wts::CaptureCodecMessages();
        const wts::RasterSource source(path);
        if (source.width() != plan.info.width || source.height() != plan.info.height) {
            throw wts::Error(path, "the raster is not the size the layer was planned for");
        }
        wts::TileCoder coder(plan.info);
        std::vector<std::uint8_t> raw;
        std::vector<double> rounding;
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const auto [band, row, col] = tiles[i];
            if (band < 0 || band >= plan.info.StoredBands() || row < 0 || col < 0 || row >= plan.info.TileRows() ||
                col >= plan.info.TileColumns()) {
                throw py::value_error("tile outside the layer");
            }
            const int w = plan.info.TileWidth(col), h = plan.info.TileHeight(row);
            source.ReadWindow(plan.Plane(band), col * plan.info.tileSize, row * plan.info.tileSize, w, h, raw, notes,
                              &rounding);
            try {
                packed[i] =
                    coder.Pack(raw.data(), w, h, row, col, errors[i], rounding.empty() ? nullptr : rounding.data());
            } catch (const wts::TileError& e) {
                throw e.About(path);
            }
            packed[i].band = band;
        }
    }
    py::list out;
    for (std::size_t i = 0; i < tiles.size(); ++i) out.append(TileToTuple(packed[i], errors[i]));
    return py::make_tuple(out, NotesToTuple(notes));
}

// ---- wavetile.Store -------------------------------------------------------

class Store {
public:
    Store(const std::string& path, bool create) : path_(path) {
        std::error_code ec;
        // A store to write into: what a killed first encode left at the path
        // goes, with a warning, and the first write creates the store afresh.
        if (create) {
            if (const auto removed = wts::TileStore::RemoveAbandoned(path)) {
                if (PyErr_WarnEx(PyExc_UserWarning, removed->c_str(), 1) != 0) throw py::error_already_set();
            }
        }
        if (!(create && !std::filesystem::exists(path, ec))) wts::TileStore::Open(path, false);
    }

    std::vector<wts::LayerInfo> Layers() const {
        if (!Exists()) return {};
        return wts::TileStore::Open(path_, false).Layers();
    }
    wts::LayerInfo Layer(const std::optional<std::string>& name, int level) const { return Open(name, level).layer; }

    py::array Read(const std::optional<std::string>& name, const std::optional<std::vector<int>>& window, int threads,
                   int level) const {
        CheckThreads(threads);
        Opened o = Open(name, level);
        const wts::LayerInfo& l = o.layer;
        wts::Window win = wts::Window::Of(l);
        if (window) {
            if (window->size() != 4) throw py::value_error("window is (xoff, yoff, xsize, ysize)");
            win = wts::Window{(*window)[0], (*window)[1], (*window)[2], (*window)[3]};
            if (!win.Inside(l)) {
                throw py::value_error("window (" + std::to_string(win.xoff) + ", " + std::to_string(win.yoff) + ", " +
                                      std::to_string(win.width) + ", " + std::to_string(win.height) +
                                      ") is not inside " + wts::LayerLabel(l.name) + " (" + std::to_string(l.width) +
                                      " x " + std::to_string(l.height) + ")");
            }
        }
        py::array out = NewLayerArray(l, win.height, win.width);
        auto* target = static_cast<std::uint8_t*>(out.mutable_data());
        {
            py::gil_scoped_release release;
            ReadWindow(o.store, o.full, o.level, win, threads, target);
        }
        return out;
    }

    py::array ReadTile(const std::optional<std::string>& name, int row, int column, int level) const {
        Opened o = Open(name, level);
        const wts::LayerInfo& l = o.layer;
        if (row < 0 || column < 0 || row >= l.TileRows() || column >= l.TileColumns()) {
            throw py::value_error("tile (row " + std::to_string(row) + ", column " + std::to_string(column) +
                                  ") is not in " + wts::LayerLabel(l.name));
        }
        const wts::Window tile{column * l.tileSize, row * l.tileSize, l.TileWidth(column), l.TileHeight(row)};
        py::array out = NewLayerArray(l, tile.height, tile.width);
        auto* target = static_cast<std::uint8_t*>(out.mutable_data());
        {
            py::gil_scoped_release release;
            ReadWindow(o.store, o.full, o.level, tile, 1, target);
        }
        return out;
    }

    py::dict Records(const std::optional<std::string>& name, int level, int band) const {
        Opened o = Open(name, level);
        if (band < 1 || band > o.layer.OutputBands()) {
            throw py::value_error("band " + std::to_string(band) + " is not in " + wts::LayerLabel(o.layer.name) +
                                  " (bands 1 to " + std::to_string(o.layer.OutputBands()) + ")");
        }
        const wts::LayerInfo l = o.Plane(o.layer.StoredBandOf(band));
        py::dict out;
        o.store.ForEachTile(l, 0, l.TileRows() - 1, 0, l.TileColumns() - 1, [&](wts::StoredTile&& t) {
            out[py::make_tuple(t.row, t.column)] =
                py::bytes(reinterpret_cast<const char*>(t.record.data()), t.record.size());
        });
        return out;
    }

    py::list Write(const std::string& name, const py::array& array, const py::object& geotransform,
                   const py::object& crs, const std::optional<double>& nodata, const std::string& layer,
                   const std::optional<std::string>& mode, const std::optional<double>& relErr,
                   const std::optional<double>& maxAbsErr, bool strict, int tileSize, const py::object& palette,
                   bool overwrite, int threads, bool acceptFloat32, const std::string& overviews,
                   const std::optional<std::string>& resampling,
                   const std::optional<std::vector<std::string>>& descriptions,
                   const std::optional<std::vector<std::string>>& colours) {
        if (name.empty()) throw py::value_error("a layer needs a name");
        const std::optional<wts::Resampling> how = ResamplingArgument(resampling);
        CheckThreads(threads);
        wts::LayerChoice choice = MakeChoice(layer, mode, relErr, maxAbsErr, strict, tileSize, nodata, name, {});
        choice.acceptFloat32 = acceptFloat32;
        // The array stays referenced while GDAL reads it; its type and shape
        // are checked before anything is copied.
        auto wrapped = py::array::ensure(array);
        if (!wrapped) throw py::type_error("write takes a numpy array");
        WritableType(wrapped);
        if (!GdalReadableStrides(wrapped)) wrapped = py::array::ensure(wrapped, py::array::c_style);
        auto ds = WrapArray(wrapped, geotransform, crs, palette, descriptions, colours);
        std::vector<wts::LayerSummary> summaries;
        {
            py::gil_scoped_release release;
            const wts::RasterSource source(*ds, "numpy array");
            std::vector<wts::LayerPlan> plans = source.Plan(choice);
            wts::PlanOverviews(plans, overviews);
            wts::WriteOptions options;
            options.threads = wts::ResolveThreads(threads);
            options.overwrite = overwrite;
            options.resampling = how;
            summaries = wts::WriteLayers(source, path_, plans, options, {});
        }
        py::list out;
        for (const wts::LayerSummary& s : summaries) out.append(SummaryToDict(s));
        return out;
    }

    wts::LayerInfo BuildOverviews(const std::optional<std::string>& name, const std::vector<int>& factors,
                                  const std::optional<std::string>& resampling, int threads) {
        CheckThreads(threads);
        const wts::LayerInfo layer = Open(name, 0).layer;
        const wts::Resampling how = ResamplingArgument(resampling).value_or(wts::DefaultResampling(layer.kind));
        std::vector<int> sorted = factors;
        std::sort(sorted.begin(), sorted.end());
        py::gil_scoped_release release;
        return wts::RebuildOverviews(path_, layer.name, sorted, how, wts::ResolveThreads(threads));
    }

    const std::string& path() const { return path_; }

private:
    static std::optional<wts::Resampling> ResamplingArgument(const std::optional<std::string>& name) {
        if (!name) return std::nullopt;
        const auto r = wts::ResamplingFromName(*name);
        if (!r) throw py::value_error("resampling='" + *name + "': expected 'average', 'nearest' or 'mode'");
        return r;
    }

    bool Exists() const {
        std::error_code ec;
        return std::filesystem::exists(path_, ec);
    }
    // The store's file, open, and the layer asked for in it (a store to be
    // created holds none yet).
    struct Opened {
        wts::TileStore store;
        wts::LayerInfo full;  // the layer at full resolution
        int level = 0;
        wts::LayerInfo layer;  // its plane at `level`, stored band 0
        wts::LayerInfo Plane(int band) const { return full.Plane(level, band); }
    };
    // At `level`: the planes of that overview level (ValueError for a level the layer lacks).
    Opened Open(const std::optional<std::string>& name, int level) const {
        if (!Exists()) throw wts::Error(path_, "the store holds no layers", wts::ErrorKind::Unmet);
        wts::TileStore store = wts::TileStore::Open(path_, false);
        wts::LayerInfo layer = wts::ChooseLayer(store, name);
        if (level < 0 || level >= layer.Levels()) {
            throw py::value_error("level=" + std::to_string(level) + ": " + path_ + " holds " +
                                  wts::LayerLabel(layer.name) + " at levels 0 to " +
                                  std::to_string(layer.Levels() - 1) +
                                  (layer.Levels() == 1 ? " (full resolution only, level 0)" : ""));
        }
        wts::LayerInfo plane = layer.Plane(level, 0);
        return {std::move(store), std::move(layer), level, std::move(plane)};
    }
    std::string path_;
};

}  // namespace

void BindStore(py::module_& m) {
    static py::exception<wts::Error> storeError(m, "StoreError", PyExc_OSError);
    storeError.doc() =
        "A store, raster or tile that cannot be read or written; the message names the file, "
        "the layer and the tile.";
    // A request the data cannot meet is a ValueError, any other failure a
    // StoreError; the messages name the arguments of this module.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const wts::Error& e) {
            const std::string message = e.Message(PythonWording);
            if (e.kind() == wts::ErrorKind::BadRequest || e.kind() == wts::ErrorKind::Unmet) {
                PyErr_SetString(PyExc_ValueError, message.c_str());
            } else {
                storeError(message.c_str());
            }
        }
    });

    py::class_<wts::LayerInfo>(m, "Layer", "One layer of a store: its size, tiling, codec settings and georeferencing.")
        .def_readonly("name", &wts::LayerInfo::name)
        .def_readonly("width", &wts::LayerInfo::width, "nodes")
        .def_readonly("height", &wts::LayerInfo::height, "nodes")
        .def_readonly("tile_size", &wts::LayerInfo::tileSize, "tile side; edge tiles are smaller")
        .def_property_readonly(
            "layer_type", [](const wts::LayerInfo& l) { return wts::KindName(l.kind); },
            "'attribute', 'gray', 'rgba' or 'semantic'")
        .def_property_readonly("mode", [](const wts::LayerInfo& l) { return l.lossy ? "lossy" : "lossless"; })
        .def_readonly("rel_err", &wts::LayerInfo::relErr, "requested mean relative error (0: the bound alone)")
        .def_readonly("max_abs_err", &wts::LayerInfo::maxAbsErr,
                      "bound on every valid node's absolute error (RGBA: of the Y plane); 0: none")
        .def_readonly("strict", &wts::LayerInfo::strict)
        .def_readonly("no_value", &wts::LayerInfo::noValue, "the codec's marker of absent nodes")
        .def_readonly("nodata", &wts::LayerInfo::nodata, "the no-data value written back (may be NaN), or None")
        .def_property_readonly(
            "geotransform",
            [](const wts::LayerInfo& l) -> py::object {
                if (!l.geoTransform) return py::none();
                return py::tuple(py::cast(*l.geoTransform));
            },
            "six numbers in GDAL order, or None")
        .def_readonly("crs", &wts::LayerInfo::crsWkt, "WKT2, empty when the layer has none")
        .def_readonly("description", &wts::LayerInfo::description, "band description")
        .def_readonly("source", &wts::LayerInfo::source, "input file and band(s)")
        .def_readonly("source_type", &wts::LayerInfo::sourceType, "GDAL data type of the source band")
        .def_property_readonly("dtype", &LayerDtype, "the numpy dtype read() gives (uint8 for byte layers)")
        .def_property_readonly(
            "alpha", [](const wts::LayerInfo& l) { return wts::AlphaName(l.alpha); },
            "RGBA layers: where alpha came from (none, band, nodata, mask)")
        .def_property_readonly(
            "palette",
            [](const wts::LayerInfo& l) -> py::object {
                if (l.palette.empty()) return py::none();
                py::array_t<std::uint8_t> p({static_cast<py::ssize_t>(l.palette.size() / 4), py::ssize_t{4}});
                std::memcpy(p.mutable_data(), l.palette.data(), l.palette.size() / 4 * 4);
                return p;
            },
            "semantic layers: the colour table, N x 4 uint8 (r, g, b, a), or None")
        .def_property_readonly(
            "measured",
            [](const wts::LayerInfo& l) -> py::object {
                if (l.measured.empty()) return py::none();
                return py::module_::import("json").attr("loads")(l.measured);
            },
            "the errors measured at encode time (a dict), or None")
        .def_property_readonly("bands", &wts::LayerInfo::OutputBands,
                               "bands as a raster: its stored bands, or 3 (red, green, blue) or 4 (with alpha) "
                               "for RGBA layers")
        .def_property_readonly(
            "descriptions", [](const wts::LayerInfo& l) { return OfEachBand(l, &wts::BandInfo::description); },
            "the description of each band, as rasterio's descriptions")
        .def_property_readonly(
            "colorinterp", [](const wts::LayerInfo& l) { return OfEachBand(l, &wts::BandInfo::color); },
            "GDAL's name of each band's colour interpretation ('Red', 'Gray', 'Undefined', ...)")
        .def_readonly("overview_factors", &wts::LayerInfo::overviewFactors,
                      "the reduction factors of overview levels 1, 2, ... (empty: none)")
        .def_readonly("level", &wts::LayerInfo::level, "the level this describes: 0 full resolution")
        .def_property_readonly("levels", &wts::LayerInfo::Levels, "levels: full resolution and the overview levels")
        .def_property_readonly("tile_rows", &wts::LayerInfo::TileRows)
        .def_property_readonly("tile_columns", &wts::LayerInfo::TileColumns)
        .def("to_dict", &InfoToDict, "All fields as a dict (what plan_layers gives).")
        .def("__repr__", [](const wts::LayerInfo& l) {
            return "wavetile.Layer('" + l.name + "', " + wts::KindName(l.kind) + ", " + std::to_string(l.width) +
                   " x " + std::to_string(l.height) + ", tile " + std::to_string(l.tileSize) + ", " +
                   (l.lossy ? "lossy" : "lossless") + ")";
        });

    py::class_<Store>(m, "Store", "The store behind wavetile.Store, which documents it and takes the arguments.")
        .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("create") = false)
        .def_property_readonly("path", &Store::path)
        .def_property_readonly("layers", &Store::Layers)
        .def("layer", &Store::Layer, py::arg("name") = py::none(), py::arg("level") = 0)
        .def("read", &Store::Read, py::arg("layer") = py::none(), py::arg("window") = py::none(),
             py::arg("threads") = 0, py::arg("level") = 0)
        .def("read_tile", &Store::ReadTile, py::arg("layer"), py::arg("row"), py::arg("column"), py::arg("level") = 0)
        .def("records", &Store::Records, py::arg("layer") = py::none(), py::arg("level") = 0, py::arg("band") = 1)
        .def("build_overviews", &Store::BuildOverviews, py::arg("layer") = py::none(), py::arg("factors"),
             py::arg("resampling") = py::none(), py::arg("threads") = 0)
        .def("write", &Store::Write, py::arg("name"), py::arg("array"), py::arg("geotransform") = py::none(),
             py::arg("crs") = py::none(), py::arg("nodata") = py::none(), py::arg("layer") = "auto",
             py::arg("mode") = py::none(), py::arg("rel_err") = py::none(), py::arg("max_abs_err") = py::none(),
             py::arg("strict") = false, py::arg("tile_size") = 256, py::arg("palette") = py::none(),
             py::arg("overwrite") = false, py::arg("threads") = 0, py::arg("accept_float32") = false,
             py::arg("overviews") = "auto", py::arg("resampling") = py::none(), py::arg("descriptions") = py::none(),
             py::arg("colorinterp") = py::none());

    m.def(
        "plan_layers",
        [](const std::string& path, const std::string& layer, const std::vector<int>& bands,
           const std::optional<double>& nodata, const std::string& name, int tileSize,
           const std::optional<std::string>& mode, const std::optional<double>& relErr,
           const std::optional<double>& maxAbsErr, bool strict, bool acceptFloat32) {
            wts::LayerChoice choice = MakeChoice(layer, mode, relErr, maxAbsErr, strict, tileSize, nodata, name, bands);
            choice.acceptFloat32 = acceptFloat32;
            py::list out;
            for (const wts::LayerPlan& p : wts::RasterSource(path).Plan(choice)) {
                py::dict plan;
                plan["info"] = InfoToDict(p.info);
                plan["bands"] = p.bands;
                plan["accept_float32"] = p.acceptFloat32;
                out.append(plan);
            }
            return out;
        },
        py::arg("path"), py::arg("layer") = "auto", py::arg("bands") = std::vector<int>{},
        py::arg("nodata") = py::none(), py::arg("name") = "", py::arg("tile_size") = 256, py::arg("mode") = py::none(),
        py::arg("rel_err") = py::none(), py::arg("max_abs_err") = py::none(), py::arg("strict") = false,
        py::arg("accept_float32") = false, "The layer plan behind wavetile.plan_layers, which documents it.");
    m.def("_pack_tiles", &PackTiles, py::arg("path"), py::arg("info"), py::arg("bands"), py::arg("tiles"),
          py::arg("accept_float32") = false,
          "Reads and packs tiles [(band, row, column), ...] of a planned layer; (packed tiles, notes of the source).");
    py::class_<PackedLayerWriter>(m, "_PackedLayerWriter", "The one writer of tiles packed elsewhere.")
        .def(py::init<const std::string&, const std::vector<std::string>&, bool>())
        .def("begin_layer", &PackedLayerWriter::BeginLayer)
        .def("add_tiles", &PackedLayerWriter::AddTiles)
        .def("finish_layer", &PackedLayerWriter::FinishLayer)
        .def("commit", &PackedLayerWriter::Commit)
        .def("abandon", &PackedLayerWriter::Abandon);
}

}  // namespace wavetile::python
