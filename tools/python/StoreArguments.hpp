#pragma once
// The arguments of the store's calls as this module names them: the words
// for what the store library's messages mention, the names of the encode
// settings, the encode request of write and plan_layers, and worker threads.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "wts/EncodeSettings.hpp"
#include "wts/Error.hpp"

namespace wavetile::python {

// The words of this module's arguments for what the store library's
// messages mention.
std::string PythonWording(wts::Mention mention, const std::string& value);

// How this module's arguments name the encode settings.
const wts::SettingNames& PythonSettingNames();

// The encode request of the arguments of write and plan_layers; strict=False
// is the default, so only strict=True counts as asking for a mode.
wts::EncodeRequest MakeRequest(const std::string& layerType, const std::optional<std::string>& mode,
                               const std::optional<double>& relErr, const std::optional<double>& maxAbsErr, bool strict,
                               int tileSize, const std::optional<double>& nodata, const std::string& name,
                               const std::vector<int>& bands, bool acceptFloat32);

// Worker threads as the tool takes them: 0 (every core) to 1024; ValueError otherwise.
void CheckThreads(int threads);

}  // namespace wavetile::python
