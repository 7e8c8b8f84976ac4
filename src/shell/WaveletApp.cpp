#include "shell/WaveletApp.hpp"

#include "platform/LocalizationManager.hpp"
#include "store/MessageTexts.hpp"

namespace wavetile::resources {
extern const char* const kWaveletLocStrings;
}

CWaveletApp::CWaveletApp() = default;

bool CWaveletApp::InitInstance() { return AppObject::InitInstance(); }

namespace wavetile::shell {

namespace core = Velmora::Pontix::WaveletCompressorCore;

void OnLibraryLoad() {
    auto& localization = Velmora::Pontix::Common::Localization::LocalizationManager::Instance();
    localization.RegisterResourceTable(core::kResourceTableName, resources::kWaveletLocStrings);
    core::LoadModuleTexts();
    TheApp().InitInstance();
}

void OnLibraryUnload() {
    TheApp().ExitInstance();
    core::ReleaseModuleTexts();
}

CWaveletApp& TheApp() {
    static CWaveletApp app;
    return app;
}

namespace {

// Runs the load hook when the library's static objects are built and the
// unload hook when they are destroyed.
struct ModuleLifetime {
    ModuleLifetime() { OnLibraryLoad(); }
    ~ModuleLifetime() { OnLibraryUnload(); }
};

const ModuleLifetime kModuleLifetime;

}  // namespace

}  // namespace wavetile::shell
