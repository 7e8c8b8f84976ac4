// The checks of a store: CRC-32 of a tile's key and record, of a record
// alone (version 1), and of a layer row's values, in C++ and as the SQL
// functions the store's statements call.
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "StoreInternals.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

namespace {

uLong Crc(uLong crc, const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
        crc = crc32(crc, bytes + done, n);
        done += n;
    }
    return crc;
}

void PutLittleEndian(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// CRC-32 of the SQL values, each as a type byte (0 NULL, 1 INTEGER, 2 REAL,
// 3 TEXT, 4 BLOB) followed by 8 bytes little-endian for a number (two's
// complement, IEEE 754) or by 4 bytes of length and the bytes for a text
// (UTF-8) or blob: the check of a layer row.
void LayerCheckFunction(sqlite3_context* context, int count, sqlite3_value** values) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int i = 0; i < count; ++i) {
        sqlite3_value* v = values[i];
        std::uint8_t head[9]{};
        int headBytes = 1;
        const std::uint8_t* body = nullptr;
        std::size_t bodyBytes = 0;
        switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER:
                head[0] = 1;
                PutLittleEndian(head + 1, static_cast<std::uint64_t>(sqlite3_value_int64(v)), 8);
                headBytes = 9;
                break;
            case SQLITE_FLOAT: {
                head[0] = 2;
                const double d = sqlite3_value_double(v);
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, 8);
                PutLittleEndian(head + 1, bits, 8);
                headBytes = 9;
                break;
            }
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const bool text = sqlite3_value_type(v) == SQLITE_TEXT;
                head[0] = text ? 3 : 4;
                body = text ? sqlite3_value_text(v) : static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
                bodyBytes = static_cast<std::size_t>(sqlite3_value_bytes(v));
                PutLittleEndian(head + 1, bodyBytes, 4);
                headBytes = 5;
                break;
            }
            default:
                break;  // NULL: the type byte alone
        }
        crc = crc32(crc, head, static_cast<uInt>(headBytes));
        if (body) crc = Crc(crc, body, bodyBytes);
    }
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(crc));
}

std::vector<std::uint8_t> BlobOf(sqlite3_value* v) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    return p ? std::vector<std::uint8_t>(p, p + sqlite3_value_bytes(v)) : std::vector<std::uint8_t>();
}

void TileCheckFunction(sqlite3_context* context, int, sqlite3_value** v) {
    const auto narrow = [](sqlite3_value* x) {
        return static_cast<int>(static_cast<std::uint32_t>(sqlite3_value_int64(x)));
    };
    sqlite3_result_int64(context, TileCheck(sqlite3_value_int64(v[0]), narrow(v[1]), narrow(v[2]), narrow(v[3]),
                                            narrow(v[4]), BlobOf(v[5])));
}

void RecordCrcFunction(sqlite3_context* context, int, sqlite3_value** v) {
    sqlite3_result_int64(context, RecordCrc(BlobOf(v[0])));
}

}  // namespace

namespace detail {

void DefineCheckFunctions(sqlite3* db) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    sqlite3_create_function(db, "wavetile_layer_check", -1, flags, nullptr, LayerCheckFunction, nullptr, nullptr);
    sqlite3_create_function(db, "wavetile_tile_check", 6, flags, nullptr, TileCheckFunction, nullptr, nullptr);
    sqlite3_create_function(db, "wavetile_record_crc", 1, flags, nullptr, RecordCrcFunction, nullptr, nullptr);
}

}  // namespace detail

std::uint32_t RecordCrc(const std::vector<std::uint8_t>& record) {
    return static_cast<std::uint32_t>(Crc(crc32(0L, Z_NULL, 0), record.data(), record.size()));
}

std::uint32_t TileCheck(std::int64_t layerId, int level, int band, int row, int column,
                        const std::vector<std::uint8_t>& record) {
    std::uint8_t key[24];
    PutLittleEndian(key, static_cast<std::uint64_t>(layerId), 8);
    PutLittleEndian(key + 8, static_cast<std::uint32_t>(level), 4);
    PutLittleEndian(key + 12, static_cast<std::uint32_t>(band), 4);
    PutLittleEndian(key + 16, static_cast<std::uint32_t>(row), 4);
    PutLittleEndian(key + 20, static_cast<std::uint32_t>(column), 4);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), key, sizeof key);
    return static_cast<std::uint32_t>(Crc(crc, record.data(), record.size()));
}

bool RecomputeChecks(sqlite3* db) {
    static const detail::BusyWait wait{static_cast<int>(kDefaultBusyTimeout.count())};
    detail::GuardConnection(db, &wait);
    detail::Statement version(db, "PRAGMA user_version");
    if (!version.ok() || version.Step() != SQLITE_ROW) return false;
    const int v = sqlite3_column_int(version.get(), 0);
    std::string sql;
    if (v == 1) {
        sql = "UPDATE wavetile_tiles SET crc32 = wavetile_record_crc(record);";
    } else if (v == 2) {
        sql = std::string(
                  "UPDATE wavetile_tiles SET crc32 = wavetile_tile_check(layer_id, level, band, tile_row, "
                  "tile_column, record); UPDATE wavetile_layers SET row_crc32 = wavetile_layer_check(") +
              detail::CheckedLayerColumns(v) + ");";
    } else {
        return false;
    }
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace wavetile::wts
