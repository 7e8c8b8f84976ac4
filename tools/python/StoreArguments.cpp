#include "StoreArguments.hpp"

namespace wavetile::python {

namespace py = pybind11;

std::string PythonWording(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType:
            return "layer_type=" + value;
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

void CheckThreads(int threads) {
    if (threads < 0 || threads > 1024) {
        throw py::value_error("threads must be 0 (every core) to 1024, not " + std::to_string(threads));
    }
}

const wts::SettingNames& PythonSettingNames() {
    static const wts::SettingNames names{.mode = "mode",
                                         .relErr = "rel_err",
                                         .maxAbsErr = "max_abs_err",
                                         .strict = "strict",
                                         .tileSize = "tile_size",
                                         .layerType = "layer_type",
                                         .bands = "bands",
                                         .overviews = "overviews",
                                         .resampling = "resampling",
                                         .quoteWords = true};
    return names;
}

wts::EncodeRequest MakeRequest(const std::string& layerType, const std::optional<std::string>& mode,
                               const std::optional<double>& relErr, const std::optional<double>& maxAbsErr, bool strict,
                               int tileSize, const std::optional<double>& nodata, const std::string& name,
                               const std::vector<int>& bands, bool acceptFloat32) {
    wts::EncodeRequest r;
    r.layerType = layerType;
    r.mode = mode;
    r.relErr = relErr;
    r.maxAbsErr = maxAbsErr;
    if (strict) r.strict = true;
    r.tileSize = tileSize;
    r.nodata = nodata;
    r.name = name;
    r.bands = bands;
    r.acceptFloat32 = acceptFloat32;
    return r;
}

}  // namespace wavetile::python
