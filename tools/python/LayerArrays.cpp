#include "LayerArrays.hpp"

#include <pybind11/stl.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cstdio>

#include "LayerFields.hpp"
#include "wts/Error.hpp"

namespace wavetile::python {

namespace py = pybind11;

namespace {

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

}  // namespace

py::array NewLayerArray(const wts::LayerInfo& l, int rows, int columns) {
    const py::ssize_t h = rows, w = columns;
    if (l.kind == wts::LayerKind::Rgba) return py::array_t<std::uint8_t>({h, w, py::ssize_t{4}});
    const py::dtype type = LayerDtype(l);
    if (l.StoredBands() == 1) return py::array(type, {h, w});
    const py::ssize_t item = type.itemsize();
    return py::array(type, {h, w, py::ssize_t{l.StoredBands()}}, {w * item, item, h * w * item});
}

void ReadWindow(wts::TileStore& store, const wts::LayerInfo& full, int level, const wts::Window& window, int threads,
                std::uint8_t* out) {
    const std::size_t planeBytes = static_cast<std::size_t>(window.width) * static_cast<std::size_t>(window.height) *
                                   static_cast<std::size_t>(GDALGetDataTypeSizeBytes(wts::LayerDataType(full)));
    for (int band = 0; band < full.StoredBands(); ++band) {
        ReadPlaneWindow(store, full.Plane(level, band), window, threads,
                        out + static_cast<std::size_t>(band) * planeBytes);
    }
}

bool GdalReadableStrides(const py::array& a) {
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (a.strides(d) <= 0) return false;
    }
    return a.attr("flags").attr("aligned").cast<bool>();
}

GDALDataType WritableType(const py::array& a) {
    const GDALDataType type = GdalTypeOf(a.dtype());
    if (a.ndim() != 2 && a.ndim() != 3) throw py::value_error("write takes an H x W or H x W x BANDS array");
    const py::ssize_t h = a.shape(0), w = a.shape(1), bands = a.ndim() == 3 ? a.shape(2) : 1;
    if (h < 1 || w < 1 || bands < 1 || h > INT32_MAX || w > INT32_MAX || bands > 65535) {
        throw py::value_error("write takes an array of at least 1 x 1 nodes and 1 to 65535 bands");
    }
    return type;
}

wts::DatasetPtr WrapArray(const py::array& a, const py::object& geotransform, const py::object& crs,
                          const py::object& palette, const std::optional<std::vector<std::string>>& descriptions,
                          const std::optional<std::vector<std::string>>& colours) {
    const GDALDataType type = WritableType(a);
    const py::ssize_t h = a.shape(0), w = a.shape(1), bands = a.ndim() == 3 ? a.shape(2) : 1;
    const py::ssize_t lineStride = a.strides(0), pixelStride = a.strides(1);
    const py::ssize_t bandStride = a.ndim() == 3 ? a.strides(2) : 0;
    wts::InitGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    wts::DatasetPtr ds(mem->Create("", static_cast<int>(w), static_cast<int>(h), 0, type, nullptr));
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

}  // namespace wavetile::python
