/*
 * Looks up display texts by key and converts between UTF-8 and wide strings. RegisterResourceTable
 * parses a text into a key map, and GetResourceString searches the host's overrides before those
 * maps. One mutex guards both stores, so registering, overriding and looking up may happen on
 * different threads.
 */
#include "platform/LocalizationManager.hpp"

#include <cstdint>

namespace Velmora::Pontix::Common::Localization {

LocalizationManager& LocalizationManager::Instance() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static LocalizationManager instance;
    return instance;
}

std::wstring LocalizationManager::GetResourceString(const std::wstring& key) const {
    std::lock_guard lock(mutex_);
    // The text is returned by value and copied while the lock is held, so a later change to the
    // maps cannot affect the caller.
    if (auto it = translations_.find(key); it != translations_.end()) return it->second;
    // Tables are visited in the sorted order of their names, which decides who answers when two of
    // them share a key.
    for (const auto& [name, table] : tables_) {
        if (auto it = table.find(key); it != table.end()) return it->second;
    }
    return {};
}

namespace {

std::string Trim(const std::string& s) {
    // Stripping '\r' lets content with CRLF line ends parse like content with plain newlines.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

void LocalizationManager::RegisterResourceTable(const std::string& name, const std::string& content) {
    std::map<std::wstring, std::wstring> table;
    std::size_t pos = 0;
    // The position moves past the end after the last line, which ends the loop; content ending in
    // a newline gives one more empty line, which is skipped.
    while (pos <= content.size()) {
        auto end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const std::string line = Trim(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=', so the text may contain more: "a = b = c" gives key "a" and
        // text "b = c".
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // A key repeated within one table keeps its last text.
        table[WidenUtf8(Trim(line.substr(0, eq)))] = WidenUtf8(Trim(line.substr(eq + 1)));
    }
    // Locked only now, so parsing does not hold up lookups, and readers see either the old table
    // or the complete new one.
    std::lock_guard lock(mutex_);
    tables_[name] = std::move(table);
}

bool LocalizationManager::HasResourceTable(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return tables_.count(name) != 0;
}

void LocalizationManager::SetTranslation(const std::wstring& key, const std::wstring& text) {
    std::lock_guard lock(mutex_);
    translations_[key] = text;
}

void LocalizationManager::ClearTranslations() {
    std::lock_guard lock(mutex_);
    translations_.clear();
}

std::wstring WidenUtf8(const std::string& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Default for a byte that starts no sequence, or whose sequence is cut off by the end of
        // the text: it yields U+FFFD and one byte is skipped.
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
            // Five bits from the lead byte and six from the next: 0xC3 0xA9 gives 0xE9.
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < text.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            len = 4;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::string NarrowUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t wc : text) {
        const auto cp = static_cast<std::uint32_t>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // The reverse split: 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace Velmora::Pontix::Common::Localization
