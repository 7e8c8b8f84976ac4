#pragma once
// Stand-in for the host's localisation service: one instance that answers
// text keys from registered resource tables. A host may register its own
// translations, which take precedence over the tables shipped in libraries.
#include <map>
#include <mutex>
#include <string>

namespace Velmora::Pontix::Common::Localization {

class LocalizationManager {
public:
    static LocalizationManager& Instance();

    // Text for `key`: a host translation if one is set, else the entry of the
    // first registered table that has the key, else an empty text.
    std::wstring GetResourceString(const std::wstring& key) const;

    // Registers a resource table by name. `content` holds one `key = text`
    // entry per line; blank lines and lines starting with '#' are skipped.
    // Registering a name again replaces that table.
    void RegisterResourceTable(const std::string& name, const std::string& content);
    bool HasResourceTable(const std::string& name) const;

    // Host translations: override the text of one key, or drop all overrides.
    void SetTranslation(const std::wstring& key, const std::wstring& text);
    void ClearTranslations();

private:
    LocalizationManager() = default;

    mutable std::mutex mutex_;
    std::map<std::string, std::map<std::wstring, std::wstring>> tables_;
    std::map<std::wstring, std::wstring> translations_;
};

// UTF-8 to wide text and back, as the resource tables and the narrow message
// strings use them.
std::wstring WidenUtf8(const std::string& text);
std::string NarrowUtf8(const std::wstring& text);

}  // namespace Velmora::Pontix::Common::Localization
