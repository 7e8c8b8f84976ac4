// Opens outside bytes as a tile store, the way the store library's readers
// read one: the layers, their statistics, and the records of the first tiles
// of each layer, checked and unpacked. The checks of layer rows and tiles are
// recomputed first, so that edits of the fields they cover reach the code
// behind them. A store the reader cannot use must end in the library's Error
// (a TileError for a tile), never in a crash.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/MessageBox.hpp"
#include "wts/TileCoder.hpp"
#include "wts/TileStore.hpp"

namespace {

namespace wts = wavetile::wts;

// Largest tile the target unpacks (larger ones cost time, not coverage).
constexpr std::int64_t kMaxTileNodes = 1 << 16;

const std::string& StorePath() {
    static const std::string path = "/dev/shm/wavetile_fuzz_store_" + std::to_string(getpid()) + ".wts";
    return path;
}

void RecomputeChecks(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        (void)wts::RecomputeChecks(db);
    }
    sqlite3_close(db);
}

void ReadStore(const std::string& path) {
    wts::TileStore store = wts::TileStore::Open(path, false);
    for (const wts::LayerInfo& layer : store.Layers()) {
        (void)store.Stats(layer);
        if (layer.width < 1 || layer.height < 1 || layer.tileSize < 1) continue;
        wts::TileCoder coder(layer);
        std::vector<std::uint8_t> out;
        const int rows = std::min(layer.TileRows(), 2), cols = std::min(layer.TileColumns(), 2);
        store.ForEachTile(layer, 0, rows - 1, 0, cols - 1, [&](wts::StoredTile&& t) {
            if (t.row < 0 || t.column < 0 || t.row >= layer.TileRows() || t.column >= layer.TileColumns()) return;
            const int w = layer.TileWidth(t.column), h = layer.TileHeight(t.row);
            if (std::int64_t{w} * h > kMaxTileNodes) return;
            try {
                coder.Unpack(t, w, h, out);
            } catch (const wts::TileError&) {
            }
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        wts::CaptureCodecMessages();
        return true;
    }();
    (void)quiet;
    const std::string& path = StorePath();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (written) {
        RecomputeChecks(path);
        try {
            ReadStore(path);
        } catch (const wts::Error&) {
        }
    }
    std::remove(path.c_str());
    std::remove((path + "-journal").c_str());
    return 0;
}
