// The page size of a store's file: estimated from the lengths of its
// records, and the file rewritten in another one when that saves enough.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "StoreInternals.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

using namespace detail;  // the store files' shared internals (StoreInternals.hpp)

namespace {

// How much of the file another page size must save for the store to be
// rewritten in it, at the commit of its first layers and when it is
// compacted. See PageUse.
constexpr double kRepageSaving = 0.10;
// Page sizes a store is rewritten in: the powers of two from 512 bytes up to
// 16 KiB, so that layers added later with records of tens of kilobytes lose
// at most about a tenth to their last overflow pages, and only as small as
// leaves the file room to grow 64 times within the pages SQLite writes by
// default (2^30).
constexpr int kSmallestPageShift = 9, kLargestPageShift = 14;
constexpr auto kPageSizes = [] {
    std::array<int, kLargestPageShift - kSmallestPageShift + 1> sizes{};
    for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = 1 << (kSmallestPageShift + static_cast<int>(i));
    return sizes;
}();
constexpr double kDefaultPageLimit = 1073741823.0;

// What the tiles of a store take of its file in pages of `pageBytes`,
// estimated from the lengths of their records. The tiles table is WITHOUT
// ROWID, an index b-tree: a cell keeps at most about a quarter of a page of
// its row and a longer row goes on in overflow pages of its own, the last of
// them filled only in part. So a page size suits records a good deal shorter
// than a quarter of it (several share a page) or a good deal longer than a
// page (the last page is a small share), and costs up to a page per record
// in between: 4 KiB pages keep records of 1 to 3 KB in twice their size.
class PageUse {
public:
    explicit PageUse(int pageBytes) : pageBytes_(pageBytes) {}

    void Add(std::int64_t recordBytes) {
        // SQLite's rule for the part of a row kept in its cell (usable
        // bytes U = the page size: stores reserve none).
        const std::int64_t u = pageBytes_, row = recordBytes + kRowBytes;
        const std::int64_t maxLocal = (u - 12) * 64 / 255 - 23, minLocal = (u - 12) * 32 / 255 - 23;
        std::int64_t local = row, overflow = 0;
        if (row > maxLocal) {
            local = minLocal + (row - minLocal) % (u - 4);
            if (local > maxLocal) local = minLocal;
            overflow = (row - local + u - 5) / (u - 4);
        }
        cellBytes_ += static_cast<double>(local + (overflow ? 4 : 0) + kCellBytes);
        overflowPages_ += overflow;
        ++rows_;
    }

    double FileBytes() const {
        // Leaves full (rows come in key order), one cell per leaf moved up
        // into interior pages level by level, and the pages every store has
        // (the schema, the layers, their index, sqlite_sequence).
        const double u = pageBytes_;
        const double cell = rows_ ? cellBytes_ / static_cast<double>(rows_) : 0;
        double pages = kFixedPages + static_cast<double>(overflowPages_);
        for (double level = cellBytes_ / (u - 8); level >= 1; level = level * (cell + 4) / (u - 12)) pages += level;
        return pages * u;
    }

private:
    static constexpr std::int64_t kRowBytes = 48;  // the row's other columns and its header
    static constexpr std::int64_t kCellBytes = 5;  // the cell's length and its pointer
    static constexpr double kFixedPages = 4;
    int pageBytes_;
    double cellBytes_ = 0;
    std::int64_t overflowPages_ = 0, rows_ = 0;
};

}  // namespace

int TileStore::PageBytes() {
    Statement st(db_, "PRAGMA page_size");
    if (!st.ok() || st.Step() != SQLITE_ROW) Fail("cannot read the store");
    return sqlite3_column_int(st.get(), 0);
}

int TileStore::ChoosePageBytes() {
    std::vector<PageUse> uses;
    for (const int bytes : kPageSizes) uses.emplace_back(bytes);
    Statement st(db_, "SELECT length(record) FROM wavetile_tiles");
    if (!st.ok()) Fail("cannot read tiles");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        const std::int64_t bytes = sqlite3_column_int64(st.get(), 0);
        for (PageUse& use : uses) use.Add(bytes);
    }
    if (rc != SQLITE_DONE) Fail("cannot read tiles");
    const int current = PageBytes();
    const auto at = [&](int bytes) {
        const auto it = std::find(kPageSizes.begin(), kPageSizes.end(), bytes);
        return it == kPageSizes.end() ? -1.0 : uses[static_cast<std::size_t>(it - kPageSizes.begin())].FileBytes();
    };
    int best = current;
    for (const int bytes : kPageSizes) {
        const double fileBytes = at(bytes);
        if (fileBytes * 64.0 > kDefaultPageLimit * bytes) continue;
        if (at(best) < 0 || fileBytes < at(best)) best = bytes;
    }
    const double now = at(current);
    return now >= 0 && at(best) > now * (1 - kRepageSaving) ? current : best;
}

void TileStore::Repage() {
    const int bytes = ChoosePageBytes();
    if (bytes == PageBytes()) return;
    Vacuum(bytes);
}

void TileStore::Compact() { Vacuum(ChoosePageBytes()); }

void TileStore::Vacuum(int pageBytes) {
    // A new page size takes effect with the VACUUM that follows it.
    const std::string pageSize = "PRAGMA page_size = " + std::to_string(pageBytes);
    Exec(pageSize.c_str(), "cannot compact the store");
    // VACUUM builds the copy in a database of its own that it attaches.
    const int attached = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 1);
    const int rc = sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, attached);
    if (rc != SQLITE_OK) Fail("cannot compact the store");
}

}  // namespace wavetile::wts
