// wavetile.Store and wavetile.StoreError: the tile store read into numpy
// arrays and written from them through the store library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Bindings.hpp"
#include "LayerArrays.hpp"
#include "LayerFields.hpp"
#include "StoreArguments.hpp"
#include "wts/EncodeSettings.hpp"
#include "wts/LayerReader.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/Overviews.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileCoder.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::python {

namespace py = pybind11;

namespace {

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
                   const py::object& crs, const std::optional<double>& nodata, const std::string& layerType,
                   const std::optional<std::string>& mode, const std::optional<double>& relErr,
                   const std::optional<double>& maxAbsErr, bool strict, int tileSize, const py::object& palette,
                   bool overwrite, int threads, bool acceptFloat32, const std::string& overviews,
                   const std::optional<std::string>& resampling,
                   const std::optional<std::vector<std::string>>& descriptions,
                   const std::optional<std::vector<std::string>>& colours) {
        if (name.empty()) throw py::value_error("a layer needs a name");
        wts::EncodeRequest request =
            MakeRequest(layerType, mode, relErr, maxAbsErr, strict, tileSize, nodata, name, {}, acceptFloat32);
        request.overviews = overviews;
        request.resampling = resampling;
        const wts::EncodeSettings settings = wts::CheckEncodeRequest(request, PythonSettingNames());
        CheckThreads(threads);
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
            const std::vector<wts::LayerPlan> plans = wts::PlanEncode(source, settings, PythonSettingNames());
            wts::WriteOptions options;
            options.threads = wts::ResolveThreads(threads);
            options.overwrite = overwrite;
            options.resampling = settings.resampling;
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
        const wts::Resampling how =
            wts::CheckResampling(resampling, PythonSettingNames()).value_or(wts::DefaultResampling(layer.kind));
        std::vector<int> sorted = factors;
        std::sort(sorted.begin(), sorted.end());
        py::gil_scoped_release release;
        return wts::RebuildOverviews(path_, layer.name, sorted, how, wts::ResolveThreads(threads));
    }

    const std::string& path() const { return path_; }

private:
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
             py::arg("crs") = py::none(), py::arg("nodata") = py::none(), py::arg("layer_type") = "auto",
             py::arg("mode") = py::none(), py::arg("rel_err") = py::none(), py::arg("max_abs_err") = py::none(),
             py::arg("strict") = false, py::arg("tile_size") = 256, py::arg("palette") = py::none(),
             py::arg("overwrite") = false, py::arg("threads") = 0, py::arg("accept_float32") = false,
             py::arg("overviews") = "auto", py::arg("resampling") = py::none(), py::arg("descriptions") = py::none(),
             py::arg("colorinterp") = py::none());
}

}  // namespace wavetile::python
