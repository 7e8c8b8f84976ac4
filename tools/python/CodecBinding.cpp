// wavetile.Codec and wavetile.record_info: one tile as a numpy array in, one
// record as bytes out, and back. The codec runs with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Bindings.hpp"
#include "codec/WaveletCompressor.hpp"
#include "store/TileRecord.hpp"
#include "wts/LayerModel.hpp"

namespace wavetile::python {

namespace py = pybind11;
using Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;
namespace rec = Velmora::Pontix::WaveletCompressorCore::record;
using Velmora::Pontix::WaveletCompressorCore::TypeArch;
using VLSystem::ObjectsEnum;

namespace {

// What the common header of a record says, after checking it.
struct RecordInfo {
    TypeArch kind = TypeArch::NonCompression;
    ObjectsEnum layerType = ObjectsEnum::Attribute;
    std::int32_t layerTypeCode = 0;
    std::uint32_t width = 0, height = 0;
    std::size_t headerSize = 0, size = 0;
    bool quantized = false;  // a loss-less payload of quantized values: a lossy tile
};

// The record's bytes, copied: a bytearray could change under a decode
// running without the GIL.
std::vector<std::uint8_t> RecordBytes(const py::handle& record) {
    // Text is refused with its own message before the conversion below is tried.
    if (PyUnicode_Check(record.ptr())) throw py::type_error("a record is bytes, not str");
    // Besides bytes, this takes whatever Python's bytes conversion takes, such as bytearray or
    // memoryview. It gives a new reference or null with a Python error set, which is why the
    // result is stolen and not borrowed.
    PyObject* raw = PyBytes_FromObject(record.ptr());
    if (!raw) throw py::error_already_set();
    const auto bytes = py::reinterpret_steal<py::bytes>(raw);
    // The view points into the bytes object, which lives to the end of the function, so the copy
    // made by the return is complete before the reference is dropped.
    const std::string_view view(bytes);
    return {view.begin(), view.end()};
}

RecordInfo ReadHeader(const std::vector<std::uint8_t>& r) {
    rec::RecordHeader h;
    const rec::RecordHeaderStatus status = rec::ReadRecordHeader(r.data(), r.size(), h);
    const auto layerTypeCode = static_cast<std::int32_t>(h.layerType);
    switch (status) {
        case rec::RecordHeaderStatus::Valid:
            break;
        case rec::RecordHeaderStatus::TooShort:
            throw py::value_error("damaged record: " + std::to_string(r.size()) + " bytes, shorter than the " +
                                  std::to_string(rec::kCommonHeaderSize) + "-byte header");
        case rec::RecordHeaderStatus::UnknownVersion:
            throw py::value_error("damaged record: version " + std::to_string(h.version) + ", not " +
                                  std::to_string(rec::kVersion));
        case rec::RecordHeaderStatus::BadHeaderSize:
            throw py::value_error("damaged record: its header size " + std::to_string(h.headerSize) +
                                  " does not fit its " + std::to_string(r.size()) + " bytes");
        case rec::RecordHeaderStatus::BadChecksum:
            throw py::value_error("damaged record: header checksum mismatch");
        case rec::RecordHeaderStatus::BadTileSize:
            throw py::value_error("damaged record: tile of " + std::to_string(h.columns) + " x " +
                                  std::to_string(h.rows) + " nodes (sides are 1 to " +
                                  std::to_string(rec::kMaxTileSide) + ")");
        case rec::RecordHeaderStatus::UnknownLayerType:
            throw py::value_error("damaged record: unknown layer type " + std::to_string(layerTypeCode));
        case rec::RecordHeaderStatus::UnknownKind:
            throw py::value_error("damaged record: unknown kind " + std::to_string(h.kind));
    }
    RecordInfo info;
    info.size = r.size();
    info.headerSize = h.headerSize;
    info.layerTypeCode = layerTypeCode;
    info.quantized = rec::IsQuantizedRecord(r.data(), r.size());
    if (rec::IsAttributeLayer(h.layerType)) {
        info.layerType = ObjectsEnum::Attribute;
    } else if (rec::IsSemanticByteLayer(h.layerType)) {
        info.layerType = ObjectsEnum::SemanticByte;
    } else {
        info.layerType = h.layerType;
    }
    info.kind = static_cast<TypeArch>(h.kind);
    info.height = h.rows;
    info.width = h.columns;
    return info;
}

const char* ExpectedArray(wts::LayerKind kind) {
    switch (kind) {
        case wts::LayerKind::Attribute:
            return "a float32 array of H x W nodes (or 1 x H x W)";
        case wts::LayerKind::Gray:
            return "a uint8 array of H x W pixels (or 1 x H x W)";
        case wts::LayerKind::Semantic:
            return "a uint8 array of H x W classes (or 1 x H x W)";
        case wts::LayerKind::Rgba:
            return "a uint8 array of H x W x 4 or 4 x H x W (red, green, blue, alpha)";
    }
    return "";
}

class Codec {
public:
    Codec(const std::string& layerType, const std::string& mode, double relErr, double noValue, int tileSize,
          double maxAbsErr) {
        const auto kind = wts::KindFromName(layerType);
        if (!kind)
            throw py::value_error("layer_type must be 'attribute', 'gray', 'rgba' or 'semantic', not '" + layerType +
                                  "'");
        if (mode != "lossy" && mode != "lossless") {
            throw py::value_error("mode must be 'lossy' or 'lossless', not '" + mode + "'");
        }
        if (!(relErr >= 0) || !std::isfinite(relErr) || (relErr == 0 && maxAbsErr == 0)) {
            throw py::value_error("rel_err must be a positive number (or 0 with max_abs_err), not " +
                                  std::to_string(relErr));
        }
        if (!(maxAbsErr >= 0) || !std::isfinite(maxAbsErr)) {
            throw py::value_error("max_abs_err must be a positive number or 0 (none), not " +
                                  std::to_string(maxAbsErr));
        }
        if (maxAbsErr > 0 && mode == "lossless") throw py::value_error("max_abs_err applies to mode='lossy' only");
        if (!std::isfinite(noValue) || std::fabs(noValue) > 3.4028234663852886e38) {
            throw py::value_error("no_value must be a finite 32-bit float");
        }
        if (!rec::IsValidTileSide(static_cast<std::uint64_t>(std::max(tileSize, 0)))) {
            throw py::value_error("tile_size must be 1 to " + std::to_string(rec::kMaxTileSide) + ", not " +
                                  std::to_string(tileSize));
        }
        kind_ = *kind;
        lossy_ = mode == "lossy";
        // The same parameter block as the store library's tile coder.
        params_.CompressionMode = lossy_ ? 1 : 0;
        params_.InitMaxNumTileRow = static_cast<std::uint32_t>(tileSize);
        params_.InitMaxNumTileColumn = static_cast<std::uint32_t>(tileSize);
        params_.NoValue = static_cast<float>(noValue);
        params_.rel_err = relErr;
        params_.LayerType = wts::CodecLayerType(kind_);
        codec_.SetParameters(&params_, static_cast<std::int32_t>(sizeof params_));
        // The bound lives beside the parameter block, as in the store library's tile coder.
        if (lossy_ && codec_.SetMaxAbsError(maxAbsErr) != 0) throw py::value_error("the codec refuses max_abs_err");
    }

    py::bytes Encode(const py::handle& input) {
        if (!py::isinstance<py::array>(input)) {
            throw py::type_error(std::string("encode takes a numpy array: ") + ExpectedArray(kind_));
        }
        const auto given = py::reinterpret_borrow<py::array>(input);
        const bool floats = kind_ == wts::LayerKind::Attribute;
        if (!given.dtype().is(floats ? py::dtype::of<float>() : py::dtype::of<std::uint8_t>())) {
            throw py::type_error(std::string("Codec('") + wts::KindName(kind_) + "') takes " + ExpectedArray(kind_) +
                                 ", not dtype " + py::str(py::object(given.dtype())).cast<std::string>());
        }
        const bool rgba = kind_ == wts::LayerKind::Rgba;
        if (given.ndim() != (rgba ? 3 : 2) || (rgba && given.shape(2) != 4)) {
            throw py::value_error(std::string("Codec('") + wts::KindName(kind_) + "') takes " + ExpectedArray(kind_) +
                                  ", not of shape " + py::str(given.attr("shape")).cast<std::string>());
        }
        const py::ssize_t h = given.shape(0), w = given.shape(1);
        if (h < 1 || w < 1 || h > rec::kMaxTileSide || w > rec::kMaxTileSide) {
            throw py::value_error("tile sides must be 1 to " + std::to_string(rec::kMaxTileSide) + " nodes, not " +
                                  std::to_string(h) + " x " + std::to_string(w));
        }
        // An owned C-order copy: the codec then runs without the GIL.
        const auto contiguous = py::array::ensure(given, py::array::c_style);
        if (!contiguous) throw py::error_already_set();
        const auto* data = static_cast<const std::uint8_t*>(contiguous.data());
        std::vector<std::uint8_t> raw(data, data + contiguous.nbytes());
        if (floats) {
            for (std::size_t i = 0; i < raw.size(); i += 4) {
                float v;
                std::memcpy(&v, &raw[i], 4);
                if (std::isnan(v)) {
                    throw py::value_error("attribute tiles must not hold NaN; put no_value (" +
                                          std::to_string(params_.NoValue) + ") where there is no data");
                }
            }
        }
        std::vector<std::uint8_t> record;
        std::int32_t status = 1, packed = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            const VLSystem::Dimension2D dim{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
            const std::int32_t capacity = codec_.GetBufferSize(&dim);
            if (capacity > 0) {
                record.resize(static_cast<std::size_t>(capacity));
                status = codec_.Code(raw.data(), static_cast<std::int32_t>(raw.size()), &dim, record.data(), packed);
                if (packed <= 0 || packed > capacity) status = 1;
            }
        }
        if (status != 0) throw py::value_error("the codec could not pack the tile");
        return {reinterpret_cast<const char*>(record.data()), static_cast<std::size_t>(packed)};
    }

    // The tile's size comes from the record's header and not from the codec's tile_size. The same
    // dimensions size the array and go to the codec, so both agree on how much is written.
    py::array Decode(const py::handle& record) {
        const std::vector<std::uint8_t> bytes = RecordBytes(record);
        const RecordInfo info = ReadHeader(bytes);
        // The array type alone would not tell the layers apart, since gray and semantic tiles are
        // both H x W uint8.
        if (info.layerType != wts::CodecLayerType(kind_)) {
            throw py::value_error(std::string("the record holds a tile of another layer type than this ") +
                                  wts::KindName(kind_) + " codec (code " + std::to_string(info.layerTypeCode) + ")");
        }
        // The codec takes the length as a 32-bit signed number, so a longer record is refused
        // before the cast.
        if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw py::value_error("damaged record: too long");
        const auto h = static_cast<py::ssize_t>(info.height), w = static_cast<py::ssize_t>(info.width);
        py::array out;
        if (kind_ == wts::LayerKind::Attribute) {
            out = py::array_t<float>({h, w});
        } else if (kind_ == wts::LayerKind::Rgba) {
            out = py::array_t<std::uint8_t>({h, w, py::ssize_t{4}});
        } else {
            out = py::array_t<std::uint8_t>({h, w});
        }
        // Taken while the GIL is still held; the block below works on the bare pointer and touches
        // no Python object.
        void* target = out.mutable_data();
        std::int32_t status = 1;
        {
            py::gil_scoped_release release;
            std::lock_guard lock(mutex_);
            const VLSystem::Dimension2D dim{static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)};
            status = codec_.Decode(bytes.data(), static_cast<std::int32_t>(bytes.size()), &dim, target);
        }
        if (status != 0) throw py::value_error("damaged record: the codec refused it");
        return out;
    }

    std::string Expected() const { return ExpectedArray(kind_); }

    std::string Repr() const {
        return std::string("wavetile.Codec(layer_type='") + wts::KindName(kind_) + "', mode='" +
               (lossy_ ? "lossy" : "lossless") +
               "', rel_err=" + py::repr(py::float_(params_.rel_err)).cast<std::string>() +
               (codec_.GetMaxAbsError() > 0
                    ? ", max_abs_err=" + py::repr(py::float_(codec_.GetMaxAbsError())).cast<std::string>()
                    : std::string()) +
               ", no_value=" + py::repr(py::float_(params_.NoValue)).cast<std::string>() + ")";
    }

private:
    wts::LayerKind kind_ = wts::LayerKind::Attribute;
    bool lossy_ = true;
    // Has to be declared before codec_, whose initializer takes its address; members are built in
    // declaration order.
    WaveletCompressorParams params_;
    WaveletCompressor codec_{&params_};
    std::mutex mutex_;  // one call at a time, also when a codec is shared by mistake
};

}  // namespace

void BindCodec(py::module_& m) {
    py::enum_<TypeArch>(m, "RecordKind", "Kind of a tile record (its typeArch byte).")
        .value("NON_COMPRESSION", TypeArch::NonCompression, "attribute nodes stored as they are")
        .value("ALL_NO_VALUE", TypeArch::AllNoValue, "every node is the no-value marker")
        .value("COMPRESSION", TypeArch::Compression, "wavelet-coded (lossy) stream")
        .value("LOSSLESS", TypeArch::LossLess, "loss-less payload")
        .value("LOSSLESS_ALL_NO_VALUE", TypeArch::LossLessAllNoValue, "loss-less, every node is the marker");
    py::enum_<ObjectsEnum>(m, "LayerType", "Layer type code of a tile record.")
        .value("ATTRIBUTE", ObjectsEnum::Attribute, "32-bit floats (elevations, measurements)")
        .value("GRAY", ObjectsEnum::GrayScale, "8-bit gray-scale image")
        .value("RGBA", ObjectsEnum::ImageRGBA, "8-bit red, green, blue, alpha image")
        .value("SEMANTIC", ObjectsEnum::SemanticByte, "8-bit classes");

    py::class_<RecordInfo>(m, "RecordInfo", "What the header of a tile record says (see record_info).")
        .def_readonly("kind", &RecordInfo::kind, "RecordKind")
        .def_readonly("layer_type", &RecordInfo::layerType, "LayerType")
        .def_readonly("layer_type_code", &RecordInfo::layerTypeCode, "the layer type code as stored")
        .def_readonly("width", &RecordInfo::width, "tile columns")
        .def_readonly("height", &RecordInfo::height, "tile rows")
        .def_readonly("header_size", &RecordInfo::headerSize, "bytes of the header")
        .def_readonly("size", &RecordInfo::size, "bytes of the record")
        .def_readonly("quantized", &RecordInfo::quantized,
                      "a LOSSLESS record of quantized values: the tile as a lossy request left it")
        .def("__repr__", [](const RecordInfo& i) {
            return "RecordInfo(kind=" + py::str(py::cast(i.kind)).cast<std::string>() +
                   ", layer_type=" + py::str(py::cast(i.layerType)).cast<std::string>() +
                   ", width=" + std::to_string(i.width) + ", height=" + std::to_string(i.height) +
                   ", size=" + std::to_string(i.size) + (i.quantized ? ", quantized=True" : "") + ")";
        });
    m.attr("MAX_TILE_SIDE") = rec::kMaxTileSide;
    m.def(
        "record_info", [](const py::handle& record) { return ReadHeader(RecordBytes(record)); }, py::arg("record"),
        "The header of a record (wavetile.record_info takes the arguments).");

    py::class_<Codec>(m, "Codec", "The codec behind wavetile.Codec, which documents it and takes the arguments.")
        .def(py::init<const std::string&, const std::string&, double, double, int, double>(),
             py::arg("layer_type") = "attribute", py::arg("mode") = "lossy", py::arg("rel_err") = 0.01,
             py::arg("no_value") = -10000.0, py::arg("tile_size") = 256, py::arg("max_abs_err") = 0.0)
        .def("encode", &Codec::Encode, py::arg("array"), "One H x W (x 4) tile packed into a record.")
        .def("decode", &Codec::Decode, py::arg("record"), "A record unpacked into a new H x W (x 4) array.")
        .def_property_readonly("expected", &Codec::Expected, "The array encode takes, in words.")
        .def("__repr__", &Codec::Repr);
}

}  // namespace wavetile::python
