#pragma once
// The settings of an encode request, checked in one place for every client
// (the wavetile tool, the GDAL driver, the Python package). A client parses
// what its users typed into an EncodeRequest and hands in how its users spell
// each setting (SettingNames); it gets the checked settings back, or a
// BadRequest Error whose message names the setting as its users write it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Overviews.hpp"
#include "RasterSource.hpp"
#include "store/RecordHeader.hpp"

namespace wavetile::wts {

// The largest tile side, the records' own limit, as the clients' ints.
inline constexpr int kMaxTileSide = static_cast<int>(Velmora::Pontix::WaveletCompressorCore::record::kMaxTileSide);

// The words the settings that take words accept, in lower case.
inline constexpr std::array<const char*, 2> kModeWords = {"lossless", "lossy"};
inline constexpr std::array<const char*, 5> kLayerTypeWords = {"auto", "attribute", "gray", "rgba", "semantic"};
inline constexpr std::array<const char*, 3> kResamplingWords = {"average", "nearest", "mode"};

// How a client's users write the settings of a request: their names, and how
// a setting is written with a value ("--rel-err 0", "REL_ERR=0", "rel_err=0").
struct SettingNames {
    std::string mode, relErr, maxAbsErr, strict, tileSize, layerType, bands, overviews, resampling;
    std::string assign = "=";     // between a name and its value: " " on a command line
    bool upperCaseWords = false;  // words in capitals (MODE=LOSSY)
    bool quoteWords = false;      // words in quotes (mode='lossy')

    // A setting with a value as a user writes it.
    std::string Spell(const std::string& name, const std::string& value) const { return name + assign + value; }
    // A setting with a word (a mode, a layer type, ...): in capitals or quotes as the client writes words.
    std::string SpellWord(const std::string& name, const std::string& word) const { return Spell(name, Word(word)); }
    std::string Word(const std::string& word) const;
};

// What a client parsed from its users' request. A setting they did not give
// stays empty and takes its default; words are passed in lower case.
struct EncodeRequest {
    std::optional<std::string> mode;  // lossless | lossy; default lossy
    std::optional<double> relErr;     // lossy only; default 0.01, 0 needs maxAbsErr
    std::optional<double> maxAbsErr;  // lossy only; above 0
    // Lossy only when true. Given at all (even false), it counts as asking
    // for a mode: class layers stay loss-less only when none is asked for.
    std::optional<bool> strict;
    std::optional<int> tileSize;            // 1 to kMaxTileSide; default 256
    std::optional<std::string> layerType;   // one of kLayerTypeWords; default auto
    std::vector<int> bands;                 // 1-based; empty: every band
    std::optional<double> nodata;           // instead of the bands' own
    std::string name;                       // empty: the raster's file name
    bool acceptFloat32 = false;             // loss-less: round values 32-bit floats change
    std::optional<std::string> overviews;   // none | auto | factors such as 2,4,8; default auto
    std::optional<std::string> resampling;  // one of kResamplingWords (any case); default per layer
};

// The overview levels a request asks for: automatic (AutoOverviewFactors)
// or these factors (none when empty).
struct OverviewRequest {
    bool automatic = true;
    std::vector<int> factors;
    std::string text = "auto";  // as the request gave it, for messages
};

// A checked request.
struct EncodeSettings {
    LayerChoice choice;
    OverviewRequest overviews;
    std::optional<Resampling> resampling;  // nothing: each layer's default (DefaultResampling)
};

// Checks every rule of a request, the first that fails refused as a
// BadRequest naming the setting in `names`' words:
// - mode, layer type and resampling are one of their words;
// - rel_err is a number of 0 or above, max_abs_err one above 0;
// - rel_err, max_abs_err and strict (true) apply to lossy mode only;
// - rel_err 0 needs max_abs_err (the bound alone; exact tiles are loss-less);
// - tiles are 1 to kMaxTileSide nodes;
// - bands are numbered from 1;
// - overviews are none, auto or factors from 2 up.
// The mode counts as asked for when mode, rel_err, max_abs_err or strict is given.
EncodeSettings CheckEncodeRequest(const EncodeRequest& request, const SettingNames& names);

// The resampling setting alone (for the rebuild of overview levels).
std::optional<Resampling> CheckResampling(const std::optional<std::string>& resampling, const SettingNames& names);

// The layers `source` becomes for the settings, with the overview levels
// they ask for; factors beyond a layer's larger side are refused as a
// BadRequest about the source, naming the overviews setting.
std::vector<LayerPlan> PlanEncode(const RasterSource& source, const EncodeSettings& settings,
                                  const SettingNames& names);

}  // namespace wavetile::wts
