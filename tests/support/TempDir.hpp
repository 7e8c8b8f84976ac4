#pragma once
// A fresh, empty folder for one test, named after it and removed at the end.
#include <filesystem>
#include <string>

namespace wavetile::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace wavetile::testing
