#pragma once
// A small writer of JSON documents for the --json summaries: objects and
// arrays are opened and closed explicitly, commas are placed automatically.
#include <cstdint>
#include <string>
#include <vector>

namespace wavetile::cli {

class JsonWriter {
public:
    JsonWriter& BeginObject(const char* key = nullptr);
    JsonWriter& EndObject();
    JsonWriter& BeginArray(const char* key = nullptr);
    JsonWriter& EndArray();
    JsonWriter& Key(const char* key);
    JsonWriter& Value(const std::string& v);
    JsonWriter& Value(const char* v) { return Value(std::string(v)); }
    JsonWriter& Value(double v);  // non-finite numbers become null
    JsonWriter& Value(std::int64_t v);
    JsonWriter& Value(int v) { return Value(static_cast<std::int64_t>(v)); }
    JsonWriter& Value(std::size_t v) { return Value(static_cast<std::int64_t>(v)); }
    JsonWriter& Value(bool v);
    JsonWriter& Null();
    template <typename T>
    JsonWriter& Field(const char* key, const T& v) {
        Key(key);
        return Value(v);
    }
    const std::string& str() const { return out_; }

private:
    void Separate();
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool afterKey_ = false;
};

std::string JsonEscape(const std::string& s);

}  // namespace wavetile::cli
