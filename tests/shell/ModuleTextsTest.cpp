// What the library does when it is loaded and unloaded: the message texts.
#include <gtest/gtest.h>

#include "platform/LocalizationManager.hpp"
#include "shell/WaveletApp.hpp"
#include "store/MessageTexts.hpp"
#include "store/VLWaveletCompressorException.hpp"

namespace {

namespace core = Velmora::Pontix::WaveletCompressorCore;
using Velmora::Pontix::Common::Localization::LocalizationManager;

// No load call is made here: the texts must already be in place when the test starts.
TEST(ModuleTexts, LoadedFromTheLibrarysResourceTable) {
    EXPECT_TRUE(LocalizationManager::Instance().HasResourceTable(core::kResourceTableName));
    EXPECT_EQ(core::ModuleText(0), "Current version is not available");
    // Indexes 3, 6 and -1 all give an empty text instead of failing.
    EXPECT_EQ(core::ModuleText(3), "");
    EXPECT_EQ(core::ModuleText(4), "NonSpecified Exception in Wavelet Compressor");
    EXPECT_EQ(core::ModuleText(5), "One of tile size is greather than their user defined max limit");
    EXPECT_EQ(core::ModuleText(6), "");
    EXPECT_EQ(core::ModuleText(-1), "");
}

TEST(ModuleTexts, HostTranslationsReachReportersBuiltAfterAReload) {
    auto& lm = LocalizationManager::Instance();
    lm.SetTranslation(L"msgNonSpecifiedExceptionInWaveletCompressor", L"Unbekannter Fehler im Wavelet-Kompressor");
    // Setting a translation is not enough by itself: the module texts are filled by this call, and
    // the reporter must be constructed after it to carry the new text.
    core::LoadModuleTexts();
    core::VLWaveletCompressorException reporter;
    EXPECT_EQ(reporter.Messages[4], "Unbekannter Fehler im Wavelet-Kompressor");
    lm.ClearTranslations();
    // Clearing the translations needs the same reload, otherwise later tests could still meet the
    // German text.
    core::LoadModuleTexts();
    EXPECT_EQ(core::ModuleText(4), "NonSpecified Exception in Wavelet Compressor");
}

TEST(ModuleTexts, UnloadReleasesAndLoadRestores) {
    wavetile::shell::OnLibraryUnload();
    EXPECT_EQ(core::ModuleText(4), "");
    // A reporter can still be built after the unload; its messages are simply empty.
    core::VLWaveletCompressorException empty;
    EXPECT_EQ(empty.Messages[4], "");
    // Loading again also leaves the texts in place for tests that run afterwards.
    wavetile::shell::OnLibraryLoad();
    EXPECT_EQ(core::ModuleText(4), "NonSpecified Exception in Wavelet Compressor");
}

}  // namespace
