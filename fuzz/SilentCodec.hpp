#pragma once
// First step of the codec fuzz targets: the codec's messages go nowhere.
// Hostile input makes them by the thousand, and printing them would only
// slow the run down.
#include <string>

#include "platform/MessageBox.hpp"

namespace wavetile::fuzzing {

// Installs a message handler that drops every message; once per process.
inline void SilenceCodecMessages() {
    static const bool silenced = [] {
        wavetile::platform::SetMessageHandler([](const std::string&) {});
        return true;
    }();
    (void)silenced;
}

}  // namespace wavetile::fuzzing
