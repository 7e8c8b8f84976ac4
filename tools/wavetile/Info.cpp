// wavetile info: what a store holds.
#include <cpl_vsi.h>
#include <filesystem>
#include <new>

#include "Commands.hpp"
#include "TestHooks.hpp"

namespace wavetile::cli {

StoreInfo Info(const std::string& path, const wts::StoreOptions& options) try {
    TestHookPause("open");
    wts::TileStore store = wts::TileStore::Open(path, false, options);
    StoreInfo info;
    info.store = path;
    VSIStatBufL st;  // also inside GDAL's virtual file systems
    info.fileBytes = VSIStatL(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    for (wts::LayerInfo& l : store.Layers()) {
        wts::CheckStoredBands(store, l);
        wts::LayerStats s = store.Stats(l);
        info.layers.emplace_back(std::move(l), s);
    }
    return info;
} catch (const std::bad_alloc&) {
    throw ToolError(path, "out of memory");
}

}  // namespace wavetile::cli
