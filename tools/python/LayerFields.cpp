#include "LayerFields.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>

#include "wts/EncodeSettings.hpp"
#include "wts/RasterSource.hpp"
#include "wts/Summary.hpp"

namespace wavetile::python {

namespace py = pybind11;

namespace {

// One field of each band a reader gives (wts::LayerBands), as a tuple.
py::tuple OfEachBand(const wts::LayerInfo& l, std::string wts::BandInfo::*field) {
    py::list out;
    for (const wts::BandInfo& b : wts::LayerBands(l)) out.append(b.*field);
    return py::tuple(out);
}

// Each band's scale, offset or unit type as rasterio gives them: 1.0, 0.0
// and '' where the band has none.
py::tuple ScalingOfEachBand(const wts::LayerInfo& l, char which) {
    py::list out;
    for (const wts::BandInfo& b : wts::LayerBands(l)) {
        const wts::BandScaling& s = b.scaling;
        if (which == 's') out.append(s.scale.value_or(1.0));
        if (which == 'o') out.append(s.offset.value_or(0.0));
        if (which == 'u') out.append(s.unit);
    }
    return py::tuple(out);
}

py::object OptionalNumber(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

// A scaling as a (scale, offset, unit) tuple, None where not given, and back.
py::tuple ScalingToTuple(const wts::BandScaling& s) {
    return py::make_tuple(OptionalNumber(s.scale), OptionalNumber(s.offset), s.unit);
}

wts::BandScaling ScalingFromTuple(const py::tuple& t) {
    wts::BandScaling s;
    if (!t[0].is_none()) s.scale = t[0].cast<double>();
    if (!t[1].is_none()) s.offset = t[1].cast<double>();
    s.unit = t[2].cast<std::string>();
    return s;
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

}  // namespace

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
    d["scaling"] = ScalingToTuple(l.scaling);
    d["band_metadata"] = l.bandMetadata;
    d["metadata"] = l.metadata;
    d["source"] = l.source;
    d["source_type"] = l.sourceType;
    d["alpha"] = wts::AlphaName(l.alpha);
    d["palette"] = py::bytes(reinterpret_cast<const char*>(l.palette.data()), l.palette.size());
    d["measured"] = l.measured;
    d["attribute_table"] = l.attributeTable;
    py::list bands;
    for (const wts::BandInfo& b : l.bands) {
        bands.append(py::make_tuple(b.description, b.color, ScalingToTuple(b.scaling), b.metadata));
    }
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
    if (d.contains("scaling")) l.scaling = ScalingFromTuple(d["scaling"].cast<py::tuple>());
    if (d.contains("band_metadata")) l.bandMetadata = d["band_metadata"].cast<wts::MetadataItems>();
    if (d.contains("metadata")) l.metadata = d["metadata"].cast<wts::MetadataItems>();
    l.source = d["source"].cast<std::string>();
    l.sourceType = d["source_type"].cast<std::string>();
    l.alpha = wts::AlphaFromName(d["alpha"].cast<std::string>());
    const std::string palette = d["palette"].cast<std::string>();
    l.palette.assign(palette.begin(), palette.end());
    l.measured = d["measured"].cast<std::string>();
    if (d.contains("attribute_table")) l.attributeTable = d["attribute_table"].cast<std::string>();
    if (d.contains("bands")) {
        // (description, colour) or, with scaling and metadata, (description, colour, scaling, metadata).
        for (const auto& item : d["bands"].cast<py::list>()) {
            const auto b = item.cast<py::tuple>();
            if (b.size() != 2 && b.size() != 4) throw py::value_error("bad band entry");
            wts::BandInfo band{b[0].cast<std::string>(), b[1].cast<std::string>()};
            if (b.size() == 4) {
                band.scaling = ScalingFromTuple(b[2].cast<py::tuple>());
                band.metadata = b[3].cast<wts::MetadataItems>();
            }
            l.bands.push_back(std::move(band));
        }
    }
    if (l.width < 1 || l.height < 1 || l.tileSize < 1 || l.tileSize > wts::kMaxTileSide) {
        throw py::value_error("bad layer sizes");
    }
    return l;
}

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

py::dict SummaryToDict(const wts::LayerSummary& s) { return FieldsToDict(wts::PackedLayerFields(s)); }

void BindLayer(py::module_& m) {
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
            "scales", [](const wts::LayerInfo& l) { return ScalingOfEachBand(l, 's'); },
            "the scale of each band (1.0: none), as rasterio's scales: value = stored x scale + offset")
        .def_property_readonly(
            "offsets", [](const wts::LayerInfo& l) { return ScalingOfEachBand(l, 'o'); },
            "the offset of each band (0.0: none), as rasterio's offsets")
        .def_property_readonly(
            "units", [](const wts::LayerInfo& l) { return ScalingOfEachBand(l, 'u'); },
            "the unit type of each band ('': none), as rasterio's units")
        .def_readonly("metadata", &wts::LayerInfo::metadata,
                      "the source dataset's metadata items (a dict), as rasterio's tags()")
        .def_property_readonly(
            "band_metadata",
            [](const wts::LayerInfo& l) {
                py::list out;
                for (const wts::BandInfo& b : wts::LayerBands(l)) out.append(py::cast(b.metadata));
                return py::tuple(out);
            },
            "the metadata items of each band (dicts), as rasterio's tags(band)")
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
}

}  // namespace wavetile::python
