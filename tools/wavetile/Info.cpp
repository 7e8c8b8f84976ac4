// wavetile info: what a store holds.
#include <filesystem>
#include <new>

#include "Commands.hpp"

namespace wavetile::cli {

StoreInfo Info(const std::string& path) try {
    TestHookPause("open");
    wts::TileStore store = wts::TileStore::Open(path, false);
    StoreInfo info;
    info.store = path;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    info.fileBytes = ec ? 0 : static_cast<std::int64_t>(size);
    for (wts::LayerInfo& l : store.Layers()) {
        wts::LayerStats s = store.Stats(l);
        info.layers.emplace_back(std::move(l), s);
    }
    return info;
} catch (const std::bad_alloc&) {
    throw ToolError(path, "out of memory");
}

}  // namespace wavetile::cli
