#pragma once
// The module-wide message texts: one per message key, fetched from the
// localisation service when the library is loaded and read-only afterwards.
// Every error reporter copies them when it is built.
#include <array>
#include <string>

namespace Velmora::Pontix::WaveletCompressorCore {

inline constexpr int kMessageSlots = 6;

// Key of each message slot; slot 3 has none and stays empty.
inline constexpr std::array<const char*, kMessageSlots> kMessageKeys = {
    "msgCurrentVersionIsNotAvailable",
    "msgCurrentTypeArchIsNotAvailable",
    "msgCurrentTypeDataIsNotAvailable",
    nullptr,
    "msgNonSpecifiedExceptionInWaveletCompressor",
    "msgErrorTileSize",
};

// Name of the library's own resource table.
inline constexpr const char* kResourceTableName = "Core.Compressors.Wavelet.LocStrings.resources";

// Asks the localisation service for the five texts and keeps them. Runs at
// library load; a host that changes its translations later may call it again
// (reporters built afterwards see the new texts).
void LoadModuleTexts();
// Drops the texts (library unload).
void ReleaseModuleTexts();
// The text of a slot, empty for slot 3, for an unknown slot, or before load.
std::string ModuleText(int slot);

}  // namespace Velmora::Pontix::WaveletCompressorCore
