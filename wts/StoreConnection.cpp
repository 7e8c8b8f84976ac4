// A store's connection from open to close: the file opened (or created
// exclusively), the connection's guards, the wait for a busy store, stop
// requests, the removal of what a killed first write left, and SQLite's
// failures turned into Errors.
#include <cpl_vsi.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "Error.hpp"
#include "GdalFileSystem.hpp"
#include "StoreInternals.hpp"
#include "TileStore.hpp"
#include "store/RecordHeader.hpp"

namespace wavetile::wts {

using namespace detail;  // the store files' shared internals (StoreInternals.hpp)

namespace {

// The busy handler's pause between two tries.
constexpr int kBusyStepMs = 20;
// SQLite virtual machine steps between two looks at the stop request.
constexpr int kStepsBetweenStopChecks = 1000;
// The largest value a store holds: a record of the largest tile.
constexpr int kLargestValue = [] {
    constexpr std::int64_t side = Velmora::Pontix::WaveletCompressorCore::record::kMaxTileSide;
    constexpr std::int64_t bytes = 8 * side * side + 100;
    static_assert(bytes <= std::numeric_limits<int>::max());
    return static_cast<int>(bytes);
}();
// Writers allow the most pages SQLite reads (2^31 - 1): 1 TiB in pages of
// 512 bytes, 8 TiB in pages of 4 KiB.
constexpr const char* kWriterPageCount = "PRAGMA max_page_count = 2147483646";

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop runs in signal handlers");

int StopIfRequested(void*) { return StopRequested() ? 1 : 0; }

}  // namespace

void RequestStop() noexcept { stopRequested.store(true); }
bool StopRequested() noexcept { return stopRequested.load(); }

namespace detail {

int WaitWhileBusy(void* context, int attempts) {
    const int timeoutMs = static_cast<const BusyWait*>(context)->timeoutMs;
    if (StopRequested() || static_cast<std::int64_t>(attempts) * kBusyStepMs >= timeoutMs) return 0;
    sqlite3_sleep(kBusyStepMs);
    return StopRequested() ? 0 : 1;
}

// Nothing the file holds runs as SQL (no triggers, no views, no functions of
// ours from its schema, no extensions, no attached files), values are at
// most a record long, and queries and waits end when a stop is requested.
void GuardConnection(sqlite3* db, const BusyWait* wait) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLargestValue);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_busy_handler(db, WaitWhileBusy, const_cast<BusyWait*>(wait));
    sqlite3_progress_handler(db, kStepsBetweenStopChecks, StopIfRequested, nullptr);
    DefineCheckFunctions(db);
}

// Reasons SQLite's failures give whatever was being done.
std::optional<std::string> CommonReason(sqlite3* db, const std::string& path) {
    const int code = sqlite3_extended_errcode(db);
    // A hot journal that cannot be rolled back here: the store or the journal
    // cannot be written (SQLite cannot open the journal), or the journal
    // cannot be removed from its folder once rolled back.
    const bool readOnlyRollback =
        code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_DIRECTORY;
    const bool rollbackRefused = readOnlyRollback || code == SQLITE_IOERR_DELETE || (code & 0xff) == SQLITE_CANTOPEN;
    struct stat journal {};
    if (rollbackRefused && !IsGdalVirtualPath(path) && ::stat((path + "-journal").c_str(), &journal) == 0) {
        return "a write to it was killed and left its journal (" + path +
               "-journal): rolling it back needs write access to both files and their folder; open the store where "
               "you can write them, or copy both (keeping their names) into a folder you can write to";
    }
    switch (code & 0xff) {
        case SQLITE_BUSY:
            if (StopRequested()) return "interrupted";  // the wait for it was
            return "busy: another program is writing it; try again";
        case SQLITE_INTERRUPT:
            return "interrupted";
        case SQLITE_NOMEM:
            return "out of memory";
        case SQLITE_FULL:
            return "the disk is full";
        default:
            break;
    }
    if (readOnlyRollback) {
        return "a write to it was interrupted, and rolling its journal back needs write access to the store and its "
               "folder";
    }
    return std::nullopt;
}

}  // namespace detail

TileStore TileStore::Open(const std::string& path, bool create, const StoreOptions& options) {
    TileStore s;
    s.path_ = path;
    const auto timeoutMs =
        std::clamp<std::chrono::milliseconds::rep>(options.busyTimeout.count(), 0, std::numeric_limits<int>::max());
    s.busyWait_ = std::make_unique<BusyWait>(BusyWait{static_cast<int>(timeoutMs)});
    if (options.removeAbandoned) {
        s.Connect(create);
    } else {
        s.ConnectFile(false);
        if (s.version_ == kStoreVersion && s.NothingCommitted()) {
            throw Error(path,
                        "no layer yet: an encode that created it was interrupted before it wrote a layer, or is "
                        "still writing one (the wavetile tool removes an abandoned store)",
                        ErrorKind::Failed);
        }
    }
    return s;
}

void TileStore::Connect(bool create) {
    ConnectFile(create);
    if (!RemoveIfAbandoned()) return;
    if (!create) throw Error("", AbandonedMessage(path_));
    ConnectFile(true);  // the path is free again: a store of its own
}

std::string TileStore::AbandonedMessage(const std::string& path) {
    return "removed " + path + ": an encode that created it was interrupted before it wrote a layer";
}

std::optional<std::string> TileStore::RemoveAbandoned(const std::string& path) {
    TileStore s;
    s.path_ = path;
    // No wait: a store that another connection is writing is not abandoned
    // now, and should its writer die, the next Open removes it.
    s.busyWait_ = std::make_unique<BusyWait>(BusyWait{0});
    try {
        s.ConnectFile(false);
        if (s.RemoveIfAbandoned()) return AbandonedMessage(path);
    } catch (const Error&) {
    }
    return std::nullopt;
}

// A store without a row in sqlite_sequence (AUTOINCREMENT's record of the
// last layer id, kept through deletions and VACUUM, which Commit also writes
// for a write of no layer) and without layers has had nothing committed in
// it but its empty tables, which only a creating writer commits, holding the
// write lock from there until its write ends. Once that lock can be taken
// the writer is gone, and so the file is removed: under the lock, taken
// without waiting, and while it is still the file at the path. Returns
// whether it was (the connection is closed then).
bool TileStore::RemoveIfAbandoned() {
    if (IsGdalVirtualPath(path_) || version_ != kStoreVersion || !NothingCommitted()) return false;
    sqlite3_busy_handler(db_, nullptr, nullptr);
    bool removed = false;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        inTransaction_ = true;
        try {
            ReadHeader(false);  // what the file holds under the lock
            removed = version_ == kStoreVersion && NothingCommitted() && StillAtPath() && ::unlink(path_.c_str()) == 0;
            // A journal the dead writer never synced is not hot (SQLite leaves
            // it, as the file was not written to yet); under this lock it is
            // nobody's.
            if (removed) ::unlink((path_ + "-journal").c_str());
        } catch (const Error&) {
        }
        Rollback();
    }
    if (!removed) {
        sqlite3_busy_handler(db_, WaitWhileBusy, busyWait_.get());
        return false;
    }
    Close();
    return true;
}

bool TileStore::NothingCommitted() {
    Statement st(db_, "SELECT (SELECT count(*) FROM wavetile_layers) + (SELECT count(*) FROM sqlite_sequence)");
    return st.ok() && st.Step() == SQLITE_ROW && sqlite3_column_int64(st.get(), 0) == 0;
}

void TileStore::ConnectFile(bool create) {
    createdNow_ = false;
    if (IsGdalVirtualPath(path_)) {
        ConnectVirtual(create);
        return;
    }
    struct stat st {};
    const auto reason = [] { return std::string(std::strerror(errno)); };
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw Error(path_, "cannot open the store: " + reason());
        if (!create) throw Error(path_, "no such store");
        // Exclusive: of two writers that find no store, one creates it; the
        // other opens what the first created.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            createdNow_ = true;
            const int got = ::fstat(fd, &st);
            ::close(fd);
            if (got != 0) throw Error(path_, "cannot open the store: " + reason());
        } else if (errno != EEXIST) {
            throw Error(path_, "cannot create the store: " + reason());
        } else if (::stat(path_.c_str(), &st) != 0) {
            throw Error(path_, "cannot open the store: " + reason());
        }
    }
    if (S_ISDIR(st.st_mode)) throw Error(path_, "is a directory, not a store", ErrorKind::BadData);
    if (!S_ISREG(st.st_mode)) throw Error(path_, "not a wavetile store (not a regular file)", ErrorKind::BadData);
    if (!create && st.st_size == 0) throw Error(path_, kEmptyFileReason, ErrorKind::BadData);
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);

    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK && !create) {
        // A store on a read-only medium can still be read.
        sqlite3_close(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(path_, "cannot open the store: " + msg);
    }
    Guard(create);
    if (create) Exec(kWriterPageCount, "cannot open the store");
}

// Inside GDAL's virtual file systems: read-only, through GDAL's files.
void TileStore::ConnectVirtual(bool create) {
    if (create) {
        throw Error(path_,
                    "cannot write a store inside GDAL's virtual file systems (SQLite writes to real files only; "
                    "write it to a file and copy it there)",
                    ErrorKind::BadRequest);
    }
    VSIStatBufL st;
    if (VSIStatL(path_.c_str(), &st) != 0) throw Error(path_, "no such store");
    if (VSI_ISDIR(st.st_mode)) throw Error(path_, "is a directory, not a store", ErrorKind::BadData);
    if (st.st_size == 0) throw Error(path_, kEmptyFileReason, ErrorKind::BadData);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, GdalSqliteVfs()) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(path_, "cannot open the store: " + msg);
    }
    Guard(false);
}

// The connection's settings, then the header and schema, which must be a store's.
void TileStore::Guard(bool create) {
    GuardConnection(db_, busyWait_.get());
    try {
        ReadHeader(create);
        Exec("PRAGMA foreign_keys = ON", "cannot open the store");
    } catch (...) {
        Close();
        throw;
    }
}
bool TileStore::StillAtPath() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
           static_cast<std::uint64_t>(st.st_ino) == inode_;
}

TileStore::TileStore(TileStore&& o) noexcept { *this = std::move(o); }

TileStore& TileStore::operator=(TileStore&& o) noexcept {
    if (this != &o) {
        Close();
        db_ = std::exchange(o.db_, nullptr);
        insertTile_ = std::exchange(o.insertTile_, nullptr);
        path_ = std::move(o.path_);
        busyWait_ = std::move(o.busyWait_);
        device_ = o.device_;
        inode_ = o.inode_;
        version_ = o.version_;
        createdNow_ = o.createdNow_;
        ownsFile_ = o.ownsFile_;
        createsTables_ = o.createsTables_;
        began_ = o.began_;
        inTransaction_ = std::exchange(o.inTransaction_, false);
    }
    return *this;
}

TileStore::~TileStore() { Close(); }

void TileStore::Close() {
    if (!db_) return;
    Rollback();
    sqlite3_finalize(insertTile_);
    insertTile_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void TileStore::Fail(const std::string& what) const {
    const auto common = CommonReason(db_, path_);
    const int code = sqlite3_extended_errcode(db_) & 0xff;
    const bool damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_TOOBIG;
    throw Error(path_, what + ": " + (common ? *common : std::string(sqlite3_errmsg(db_))),
                damaged ? ErrorKind::BadData : ErrorKind::Failed);
}

void TileStore::Exec(const char* sql, const char* what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(what);
}

}  // namespace wavetile::wts
