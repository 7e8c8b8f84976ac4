/*
 * Holds one process-wide set of message strings behind a mutex: loading replaces the whole set,
 * releasing empties it, and lookups hand out copies.
 */
#include "store/MessageTexts.hpp"

#include <mutex>

#include "platform/LocalizationManager.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

struct Texts {
    std::mutex mutex;
    std::array<std::string, kMessageSlots> text;
};

Texts& ModuleTextStore() {
    static Texts texts;
    return texts;
}

}  // namespace

void LoadModuleTexts() {
    using Common::Localization::LocalizationManager;
    // Filled before the lock is taken, so lookups never wait on the localisation service, and an
    // exception while fetching leaves the previous texts in place.
    std::array<std::string, kMessageSlots> fetched;
    for (int slot = 0; slot < kMessageSlots; ++slot) {
        if (kMessageKeys[slot] == nullptr) continue;
        const std::wstring key = Common::Localization::WidenUtf8(kMessageKeys[slot]);
        fetched[slot] = Common::Localization::NarrowUtf8(LocalizationManager::Instance().GetResourceString(key));
    }
    Texts& texts = ModuleTextStore();
    std::lock_guard lock(texts.mutex);
    texts.text = std::move(fetched);
}

void ReleaseModuleTexts() {
    Texts& texts = ModuleTextStore();
    std::lock_guard lock(texts.mutex);
    // Swapping with an empty temporary gives up the string's buffer, which clear() may keep.
    for (auto& t : texts.text) std::string().swap(t);
}

std::string ModuleText(int slot) {
    if (slot < 0 || slot >= kMessageSlots) return {};
    Texts& texts = ModuleTextStore();
    std::lock_guard lock(texts.mutex);
    // The copy is made before the lock is released.
    return texts.text[slot];
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
