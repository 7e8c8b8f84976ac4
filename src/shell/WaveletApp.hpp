#pragma once
// The library's application object and its load and unload hooks: loading
// registers the library's resource table with the localisation service and
// fetches the message texts; unloading releases them.
#include "platform/AppObject.hpp"

class CWaveletApp : public wavetile::platform::AppObject {
public:
    CWaveletApp();
    bool InitInstance() override;
};

namespace wavetile::shell {

// What runs when the library is loaded and unloaded. Both run automatically
// for the shared library; a host that links the static library calls them.
void OnLibraryLoad();
void OnLibraryUnload();

// The library's application object.
CWaveletApp& TheApp();

}  // namespace wavetile::shell
