#pragma once
// The SQLite database header of a file (its first 100 bytes), read without
// SQLite: what GDAL's driver identifies a store by.
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace wavetile::testing {

struct SqliteHeader {
    std::array<unsigned char, 100> bytes{};
    bool complete = false;  // the file had 100 bytes

    explicit SqliteHeader(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        complete = in.gcount() == static_cast<std::streamsize>(bytes.size());
    }
    // The big-endian 32-bit field at `offset` (60: user_version, 68: application_id).
    std::uint32_t Field(std::size_t offset) const {
        return static_cast<std::uint32_t>(bytes[offset]) << 24 | static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
               static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
    }
    // SQLite's magic and `applicationId` at offset 68.
    bool Marks(std::uint32_t applicationId) const {
        return complete && std::memcmp(bytes.data(), "SQLite format 3", 16) == 0 && Field(68) == applicationId;
    }
};

}  // namespace wavetile::testing
