#include "GdalFileSystem.hpp"

#include <cpl_vsi.h>
#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace wavetile::wts {

namespace {

constexpr const char* kVfsName = "wavetile-gdal-vsi";

struct VsiFile {
    sqlite3_file base;  // first: SQLite sees a VsiFile as its sqlite3_file
    VSILFILE* handle;
};

VSILFILE* Handle(sqlite3_file* f) { return reinterpret_cast<VsiFile*>(f)->handle; }

int Close(sqlite3_file* f) {
    VSIFCloseL(Handle(f));
    return SQLITE_OK;
}

int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    VSILFILE* h = Handle(f);
    const auto wanted = static_cast<std::size_t>(amount);
    std::size_t got = 0;
    if (VSIFSeekL(h, static_cast<vsi_l_offset>(offset), SEEK_SET) == 0) got = VSIFReadL(buffer, 1, wanted, h);
    if (got == wanted) return SQLITE_OK;
    // SQLite expects the rest zeroed when the file ends early.
    std::memset(static_cast<char*>(buffer) + got, 0, wanted - got);
    return SQLITE_IOERR_SHORT_READ;
}

int Write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int Truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int Sync(sqlite3_file*, int) { return SQLITE_OK; }

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    VSILFILE* h = Handle(f);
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
int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int SectorSize(sqlite3_file*) { return 512; }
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
    f->pMethods = &kFileMethods;
    if (outFlags) *outFlags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

int Access(sqlite3_vfs*, const char* name, int what, int* result) {
    VSIStatBufL st;
    const bool exists = VSIStatL(name, &st) == 0;
    *result = what == SQLITE_ACCESS_EXISTS || what == SQLITE_ACCESS_READ ? exists : 0;
    return SQLITE_OK;
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    const std::size_t n = std::strlen(name);
    if (n + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, n + 1);
    return SQLITE_OK;
}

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
