#include "GdalFileSystem.hpp"

#include <cpl_vsi.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace wavetile::wts {

namespace {

constexpr const char* kVfsName = "wavetile-gdal-vsi";

// Reads of a file on a network file system (/vsicurl/, /vsis3/ ...) in large
// aligned chunks kept in a small cache: SQLite reads page by page, and each
// page a request of its own would cost a round trip. The first read takes the
// head of the file (header, schema, layer rows and the B-tree pages written
// first); a read that follows on from the last chunk doubles the next chunk,
// up to kLargestChunk; any other read starts again at kSmallestChunk, which
// holds a tile row of a few tens of KiB with its overflow pages (a search
// in a table keyed without rowid reads the whole row of every key it
// compares).
class ReadAhead {
public:
    static constexpr std::int64_t kSmallestChunk = 128 * 1024;
    static constexpr std::int64_t kHeadChunk = 256 * 1024;
    static constexpr std::int64_t kLargestChunk = 1024 * 1024;
    static constexpr std::int64_t kCacheBytes = 4 * 1024 * 1024;

    ReadAhead(VSILFILE* handle, std::int64_t size) : handle_(handle), size_(size) {}

    // Copies [offset, offset + amount) into out; the number of bytes copied,
    // fewer when the file ends first or a read fails.
    std::int64_t Read(char* out, std::int64_t amount, std::int64_t offset) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::int64_t done = 0;
        while (done < amount && offset + done < size_) {
            const std::int64_t at = offset + done;
            const Chunk* chunk = Find(at);
            if (chunk == nullptr) chunk = Fetch(at, amount - done);
            if (chunk == nullptr) break;
            const std::int64_t from = at - chunk->start;
            const std::int64_t n = std::min(amount - done, static_cast<std::int64_t>(chunk->bytes.size()) - from);
            std::memcpy(out + done, chunk->bytes.data() + from, static_cast<std::size_t>(n));
            done += n;
        }
        return done;
    }

private:
    struct Chunk {
        std::int64_t start;
        std::vector<char> bytes;
        std::uint64_t used;
    };

    const Chunk* Find(std::int64_t at) {
        for (Chunk& c : chunks_) {
            if (at >= c.start && at < c.start + static_cast<std::int64_t>(c.bytes.size())) {
                c.used = ++clock_;
                return &c;
            }
        }
        return nullptr;
    }

    // Reads the chunk that holds `at` (and at least `wanted` bytes from it
    // when the file has them), evicting the least recently used chunks
    // beyond kCacheBytes.
    const Chunk* Fetch(std::int64_t at, std::int64_t wanted) {
        const std::int64_t start = at / kSmallestChunk * kSmallestChunk;
        if (lastEnd_ < 0) {
            next_ = kHeadChunk;
        } else if (start >= lastStart_ && start <= lastEnd_) {
            next_ = std::min(next_ * 2, kLargestChunk);
        } else {
            next_ = kSmallestChunk;
        }
        std::int64_t length = std::max(next_, at + wanted - start);
        length = (length + kSmallestChunk - 1) / kSmallestChunk * kSmallestChunk;
        length = std::min(length, size_ - start);
        std::int64_t held = length;
        for (const Chunk& c : chunks_) held += static_cast<std::int64_t>(c.bytes.size());
        while (!chunks_.empty() && held > std::max(kCacheBytes, length)) {
            const auto oldest = std::min_element(chunks_.begin(), chunks_.end(),
                                                 [](const Chunk& a, const Chunk& b) { return a.used < b.used; });
            held -= static_cast<std::int64_t>(oldest->bytes.size());
            chunks_.erase(oldest);
        }
        Chunk chunk{start, std::vector<char>(static_cast<std::size_t>(length)), ++clock_};
        if (VSIFSeekL(handle_, static_cast<vsi_l_offset>(start), SEEK_SET) != 0) return nullptr;
        const std::size_t got = VSIFReadL(chunk.bytes.data(), 1, chunk.bytes.size(), handle_);
        if (static_cast<std::int64_t>(got) <= at - start) return nullptr;
        chunk.bytes.resize(got);
        lastStart_ = start;
        lastEnd_ = start + static_cast<std::int64_t>(got);
        chunks_.push_back(std::move(chunk));
        return &chunks_.back();
    }

    std::mutex mutex_;
    VSILFILE* handle_;
    std::int64_t size_;
    std::vector<Chunk> chunks_;
    std::uint64_t clock_ = 0;
    std::int64_t next_ = kHeadChunk, lastStart_ = -1, lastEnd_ = -1;
};

struct VsiFile {
    sqlite3_file base;  // first: SQLite sees a VsiFile as its sqlite3_file
    VSILFILE* handle;
    ReadAhead* ahead;  // null for local files, which GDAL reads as they come
};

VSILFILE* Handle(sqlite3_file* f) { return reinterpret_cast<VsiFile*>(f)->handle; }

int Close(sqlite3_file* f) {
    auto* file = reinterpret_cast<VsiFile*>(f);
    delete file->ahead;
    VSIFCloseL(file->handle);
    return SQLITE_OK;
}

int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    auto* file = reinterpret_cast<VsiFile*>(f);
    const auto wanted = static_cast<std::size_t>(amount);
    std::size_t got = 0;
    if (file->ahead != nullptr) {
        try {
            got = static_cast<std::size_t>(file->ahead->Read(static_cast<char*>(buffer), amount, offset));
        } catch (const std::bad_alloc&) {
            return SQLITE_IOERR_NOMEM;
        }
    } else if (VSIFSeekL(file->handle, static_cast<vsi_l_offset>(offset), SEEK_SET) == 0) {
        got = VSIFReadL(buffer, 1, wanted, file->handle);
    }
    if (got == wanted) return SQLITE_OK;
    // SQLite expects the rest zeroed when the file ends early.
    std::memset(static_cast<char*>(buffer) + got, 0, wanted - got);
    return SQLITE_IOERR_SHORT_READ;
}

int Write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int Truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Nothing is ever written, so there is nothing to flush.
int Sync(sqlite3_file*, int) { return SQLITE_OK; }

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    VSILFILE* h = Handle(f);
    // This moves the file position, which does no harm because Read seeks before each read.
    if (VSIFSeekL(h, 0, SEEK_END) != 0) return SQLITE_IOERR_FSTAT;
    *size = static_cast<sqlite3_int64>(VSIFTellL(h));
    return SQLITE_OK;
}

// Immutable files take no locks.
int Lock(sqlite3_file*, int) { return SQLITE_OK; }
int Unlock(sqlite3_file*, int) { return SQLITE_OK; }
int CheckReservedLock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}
// SQLITE_NOTFOUND is the answer for an operation the VFS does not handle; SQLite then carries on
// without it.
int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int SectorSize(sqlite3_file*) { return 512; }
// Tells SQLite that the file cannot change while it is open, so it skips locking and change
// detection.
int DeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kFileMethods = {1,
                                         Close,
                                         Read,
                                         Write,
                                         Truncate,
                                         Sync,
                                         FileSize,
                                         Lock,
                                         Unlock,
                                         CheckReservedLock,
                                         FileControl,
                                         SectorSize,
                                         DeviceCharacteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

// Finds the default VFS. Ours must not be registered as the default, or the forwarding functions
// below would call themselves without end.
sqlite3_vfs* Platform() { return sqlite3_vfs_find(nullptr); }

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    f->pMethods = nullptr;  // nothing to close when the open fails
    // Only the database itself: an immutable database needs no journal.
    if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READWRITE) != 0) {
        return SQLITE_CANTOPEN;
    }
    VSILFILE* h = VSIFOpenL(name, "rb");
    if (h == nullptr) return SQLITE_CANTOPEN;
    auto* file = reinterpret_cast<VsiFile*>(f);
    file->handle = h;
    file->ahead = nullptr;
    if (!VSIIsLocal(name)) {
        if (VSIFSeekL(h, 0, SEEK_END) != 0) {
            VSIFCloseL(h);
            return SQLITE_CANTOPEN;
        }
        const auto size = static_cast<std::int64_t>(VSIFTellL(h));
        file->ahead = new (std::nothrow) ReadAhead(h, size);
        if (file->ahead == nullptr) {
            VSIFCloseL(h);
            return SQLITE_NOMEM;
        }
    }
    f->pMethods = &kFileMethods;
    if (outFlags) *outFlags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// Existence and readability are both answered by a stat; a question about write access gets 0.
int Access(sqlite3_vfs*, const char* name, int what, int* result) {
    VSIStatBufL st;
    const bool exists = VSIStatL(name, &st) == 0;
    *result = what == SQLITE_ACCESS_EXISTS || what == SQLITE_ACCESS_READ ? exists : 0;
    return SQLITE_OK;
}

// The name is passed on unchanged, since a /vsi path must not be resolved against the current
// directory. The terminating zero needs room too: a name of 5 characters takes 6 bytes.
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const std::size_t n = std::strlen(name);
    if (n + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, n + 1);
    return SQLITE_OK;
}

// The platform's own VFS goes in as the first argument, not ours, because its functions may rely
// on data kept in that object.
void* DlOpen(sqlite3_vfs*, const char* name) { return Platform()->xDlOpen(Platform(), name); }
void DlError(sqlite3_vfs*, int n, char* out) { Platform()->xDlError(Platform(), n, out); }
void (*DlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return Platform()->xDlSym(Platform(), library, symbol);
}
void DlClose(sqlite3_vfs*, void* library) { Platform()->xDlClose(Platform(), library); }
int Randomness(sqlite3_vfs*, int n, char* out) { return Platform()->xRandomness(Platform(), n, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return Platform()->xSleep(Platform(), microseconds); }
int CurrentTime(sqlite3_vfs*, double* now) { return Platform()->xCurrentTime(Platform(), now); }
int GetLastError(sqlite3_vfs*, int, char*) { return 0; }

}  // namespace

bool IsGdalVirtualPath(const std::string& path) { return path.rfind("/vsi", 0) == 0; }

const char* GdalSqliteVfs() {
    // SQLite keeps the pointer to the registered VFS, so the object has to be static. The once
    // flag lets several threads make the first call together.
    static std::once_flag once;
    static sqlite3_vfs vfs{};
    std::call_once(once, [] {
        vfs.iVersion = 1;
        vfs.szOsFile = static_cast<int>(sizeof(VsiFile));
        vfs.mxPathname = 4096;
        vfs.zName = kVfsName;
        vfs.xOpen = Open;
        vfs.xDelete = Delete;
        vfs.xAccess = Access;
        vfs.xFullPathname = FullPathname;
        vfs.xDlOpen = DlOpen;
        vfs.xDlError = DlError;
        vfs.xDlSym = DlSym;
        vfs.xDlClose = DlClose;
        vfs.xRandomness = Randomness;
        vfs.xSleep = Sleep;
        vfs.xCurrentTime = CurrentTime;
        vfs.xGetLastError = GetLastError;
        // Another copy of this library in the process may have registered it already.
        if (sqlite3_vfs_find(kVfsName) == nullptr) sqlite3_vfs_register(&vfs, 0);
    });
    return kVfsName;
}

}  // namespace wavetile::wts
