// The pieces wavetile.dask is built from: the layer plan of a raster as
// `wavetile encode` makes it, the packing of single tiles of a raster and the
// one writer of packed tiles.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Bindings.hpp"
#include "LayerFields.hpp"
#include "StoreArguments.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::python {

namespace py = pybind11;

namespace {

py::tuple StatsToTuple(const wts::ErrorStats& e) {
    return py::make_tuple(e.sumRelative, e.relativeCount, e.maxAbsolute, e.sumSquares, e.count, e.changed,
                          e.noDataMismatches);
}

void StatsFromTuple(const py::tuple& s, wts::ErrorStats& e) {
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
    static wts::WriteOptions Options(bool overwrite) {
        wts::WriteOptions o;
        o.overwrite = overwrite;
        return o;
    }
    template <class F>
    void Guard(F&& f) {
        try {
            f();
        } catch (const wts::Error& e) {
            recorder_.reset();
            throw e.Noting(transaction_.Abandon());
        }
    }

    wts::WriteTransaction transaction_;
    std::unique_ptr<wts::LayerRecorder> recorder_;
};

// Reads tiles (stored band, row, column) of a planned layer from the raster
// at `path` and packs them as `wavetile encode` does. Runs without the GIL.
py::tuple PackTiles(const std::string& path, const py::dict& info, const std::vector<int>& bands,
                    const std::vector<std::tuple<int, int, int>>& tiles, bool acceptFloat32, bool maskIsNoData) {
    wts::LayerPlan plan;
    plan.info = InfoFromDict(info);
    plan.bands = bands;
    plan.acceptFloat32 = acceptFloat32;
    plan.maskIsNoData = maskIsNoData;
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

}  // namespace

void BindPackedTiles(py::module_& m) {
    m.def(
        "plan_layers",
        [](const std::string& path, const std::string& layerType, const std::vector<int>& bands,
           const std::optional<double>& nodata, const std::string& name, int tileSize,
           const std::optional<std::string>& mode, const std::optional<double>& relErr,
           const std::optional<double>& maxAbsErr, bool strict, bool acceptFloat32) {
            const wts::EncodeSettings settings = wts::CheckEncodeRequest(
                MakeRequest(layerType, mode, relErr, maxAbsErr, strict, tileSize, nodata, name, bands, acceptFloat32),
                PythonSettingNames());
            py::list out;
            for (const wts::LayerPlan& p : wts::RasterSource(path).Plan(settings.choice)) {
                py::dict plan;
                plan["info"] = InfoToDict(p.info);
                plan["bands"] = p.bands;
                plan["accept_float32"] = p.acceptFloat32;
                plan["mask_is_nodata"] = p.maskIsNoData;
                out.append(plan);
            }
            return out;
        },
        py::arg("path"), py::arg("layer_type") = "auto", py::arg("bands") = std::vector<int>{},
        py::arg("nodata") = py::none(), py::arg("name") = "", py::arg("tile_size") = 256, py::arg("mode") = py::none(),
        py::arg("rel_err") = py::none(), py::arg("max_abs_err") = py::none(), py::arg("strict") = false,
        py::arg("accept_float32") = false, "The layer plan behind wavetile.plan_layers, which documents it.");
    m.def("_pack_tiles", &PackTiles, py::arg("path"), py::arg("info"), py::arg("bands"), py::arg("tiles"),
          py::arg("accept_float32") = false, py::arg("mask_is_nodata") = false,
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
