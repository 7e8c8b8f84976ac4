#pragma once
// Stores inside GDAL's virtual file systems (/vsimem/, /vsizip/, /vsitar/,
// /vsicurl/ ...): an SQLite VFS whose files are read through GDAL's VSI
// functions. Such stores open read-only and immutable: SQLite takes no locks
// and opens no journal, since neither can be made there, so a journal left
// beside a store by an interrupted write is not rolled back (unpack such an
// archive first).
#include <string>

namespace wavetile::wts {

// True for names GDAL resolves through a virtual file system ("/vsi...").
bool IsGdalVirtualPath(const std::string& path);

// The name of the read-only SQLite VFS over GDAL's files, registered with
// SQLite on the first call (not as the default VFS).
const char* GdalSqliteVfs();

}  // namespace wavetile::wts
