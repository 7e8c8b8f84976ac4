#include "CliTestSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <sstream>

#include "wts/TileStore.hpp"

namespace wavetile::testing {

namespace fs = std::filesystem;

namespace {
// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

namespace {
std::string TemporaryBase() {
    static std::atomic<int> counter{0};
    return (fs::temp_directory_path() /
            ("wavetile-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
        .string();
}
}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& args, const RunOptions& options) {
    const std::string base = TemporaryBase();
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    std::vector<std::string> all{WAVETILE_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of all, which must stay unchanged until the exec. The
    // list ends with the null pointer execv requires.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // The output files are opened before the user change below, so the descriptors keep
        // working for a child that has given up its rights.
        const int o = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int n = ::open("/dev/null", O_RDONLY);
        ::dup2(o, STDOUT_FILENO);
        ::dup2(e, STDERR_FILENO);
        ::dup2(n, STDIN_FILENO);
        for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
        // Zero leaves the inherited limit. The limit is set in the child so that the test process
        // keeps its own. Exit code 126 marks a failed setup, 127 a failed exec.
        if (options.addressSpaceBytes) {
            const rlimit limit{options.addressSpaceBytes, options.addressSpaceBytes};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
        }
        // The order matters: groups and group id can be changed only while the process still has
        // its privileges, so the user id goes last.
        if (options.asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // A pidfd becomes readable when the process ends, which lets EndsWithin poll with a timeout
    // and leave the exit status for Wait to collect.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ToolProcess::~ToolProcess() {
    // A run nobody waited for is killed, then reaped by Wait, which also deletes its files. The
    // pid test matters because kill with -1 would signal every process it may reach.
    if (!result_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        Wait();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Use it only before Wait: once the child is reaped, its number may belong to another process.
void ToolProcess::Signal(int signal) const { ::kill(pid_, signal); }

// Does not reap the child, so Wait is still needed for the result. The time is cut to whole
// milliseconds: 0.0005 seconds becomes 0, a check without waiting.
bool ToolProcess::EndsWithin(double seconds) {
    if (result_) return true;
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) == 1;
}

bool ToolProcess::HasOpen(const std::string& path, double seconds) {
    // The run's open files are the links in /proc/PID/fd.
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const fs::path fds = fs::path("/proc") / std::to_string(pid_) / "fd";
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& fd : fs::directory_iterator(fds, ec)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError) == target) return true;
        }
        if (EndsWithin(0.005)) return false;
    }
    return false;
}

// Blocks until the run ends. Only the first call can reap the child and read its files, so later
// calls must return the stored copy. A normal exit sets exitCode and a death by signal sets
// signal; the other field keeps its default.
ToolRun ToolProcess::Wait() {
    if (result_) return *result_;
    ToolRun r;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.out = Slurp(outPath_);
    r.err = Slurp(errPath_);
    fs::remove(outPath_);
    fs::remove(errPath_);
    result_ = r;
    return r;
}

ToolRun RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    RunOptions options;
    options.env = env;
    return ToolProcess(args, options).Wait();
}

PausePoint::PausePoint(const std::string& dir, const std::string& at)
    : fifo_((fs::path(dir) / ("pause-" + std::to_string(::getpid()) + "-" + at)).string()), at_(at) {
    // Only the part after dir is changed, so a colon in the directory survives. For at = "a:b" the
    // name ends in "a-b", while at_ keeps the colon for the environment.
    std::replace(fifo_.begin() + static_cast<std::ptrdiff_t>(dir.size()), fifo_.end(), ':', '-');
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0666), 0) << fifo_;
}

// Releasing first keeps a run that was seen at the pause from being left blocked.
PausePoint::~PausePoint() {
    Release();
    ::unlink(fifo_.c_str());
}

std::map<std::string, std::string> PausePoint::Env() const {
    return {{"WAVETILE_TEST_PAUSE_AT", at_}, {"WAVETILE_TEST_PAUSE_FIFO", fifo_}};
}

// On success fd_ stays open until Release; closing it earlier would show the waiting reader an end
// of file.
bool PausePoint::Reached(ToolProcess& run, double seconds) {
    // The run opens the FIFO for reading when it gets there: until then an
    // opening for writing that must not wait fails with ENXIO.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) return true;
        // ENXIO means no reader yet; another error ends the wait. EndsWithin serves as the 5 ms
        // pause between tries and also stops the loop when the run ends without getting here.
        if (errno != ENXIO || run.EndsWithin(0.005)) return false;
    }
    return false;
}

// Does nothing unless Reached succeeded. Resetting fd_ makes a second call, such as the
// destructor's, harmless.
void PausePoint::Release() {
    if (fd_ < 0) return;
    const char byte = 1;
    EXPECT_EQ(::write(fd_, &byte, 1), 1);
    ::close(fd_);
    fd_ = -1;
}

void WriteRaster(const std::string& path, const RasterShape& s) {
    GDALAllRegister();
    GDALDriver* d = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = d->Create(path.c_str(), s.width, s.height, s.bands, s.type, nullptr);
    ASSERT_NE(ds, nullptr);
    ds->SetGeoTransform(const_cast<double*>(s.geo.data()));
    OGRSpatialReference srs;
    srs.importFromEPSG(s.epsg);
    ds->SetSpatialRef(&srs);
    const bool byte = s.type == GDT_Byte;
    std::uint32_t lcg = 12345;
    for (int b = 1; b <= s.bands; ++b) {
        std::vector<double> v(static_cast<std::size_t>(s.width) * s.height);
        for (int y = 0; y < s.height; ++y) {
            for (int x = 0; x < s.width; ++x) {
                double z = byte ? 120 + 60 * std::sin(x * 0.05 * b) * std::cos(y * 0.04) + (x * 7 + y * 3) % 9
                                : 250.0 + 40.0 * std::sin(x * 0.031 * b) * std::cos(y * 0.027) +
                                      0.173 * ((x * 13 + y * 7) % 11);
                if (s.palette) z = 1 + ((x / 9) + (y / 7)) % 5;
                if (s.random) {
                    lcg = lcg * 1664525u + 1013904223u;
                    z = byte ? (lcg >> 24) : 1000.0 + static_cast<double>(lcg) / 4096.0;
                }
                const std::size_t i = static_cast<std::size_t>(y) * s.width + x;
                if (s.nodata && (b == 1 || s.nodataEveryBand) && i % 97 == 5) z = *s.nodata;
                v[i] = z;
            }
        }
        GDALRasterBand* band = ds->GetRasterBand(b);
        if (s.nodata) band->SetNoDataValue(*s.nodata);
        ASSERT_EQ(
            band->RasterIO(GF_Write, 0, 0, s.width, s.height, v.data(), s.width, s.height, GDT_Float64, 0, 0, nullptr),
            CE_None);
    }
    if (s.palette) {
        GDALColorTable ct;
        for (int i = 0; i < 6; ++i) {
            const GDALColorEntry e{static_cast<short>(40 * i), static_cast<short>(200 - 30 * i), 90, 255};
            ct.SetColorEntry(i, &e);
        }
        ds->GetRasterBand(1)->SetColorTable(&ct);
    }
    GDALClose(ds);
}

// A negative w or h takes the full raster size, which fits only with a zero offset on that axis.
// Values come back as doubles whatever the band type, which is kept in types. The geotransform is
// that of the whole raster, not of the window.
Raster ReadRaster(const std::string& path, int xoff, int yoff, int w, int h) {
    GDALAllRegister();
    Raster r;
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    EXPECT_NE(ds, nullptr) << path;
    // EXPECT does not leave the function, so a failed open returns an empty Raster here.
    if (!ds) return r;
    r.width = w < 0 ? ds->GetRasterXSize() : w;
    r.height = h < 0 ? ds->GetRasterYSize() : h;
    r.bands = ds->GetRasterCount();
    r.hasGeo = ds->GetGeoTransform(r.geo.data()) == CE_None;
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        char* wkt = nullptr;
        srs->exportToWkt(&wkt);
        r.wkt = wkt ? wkt : "";
        CPLFree(wkt);
    }
    int has = 0;
    const double nd = ds->GetRasterBand(1)->GetNoDataValue(&has);
    if (has) r.nodata = nd;
    const std::size_t n = static_cast<std::size_t>(r.width) * r.height;
    for (int b = 1; b <= r.bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        r.types.push_back(band->GetRasterDataType());
        std::vector<double> v(n);
        std::vector<std::uint8_t> m(n);
        EXPECT_EQ(band->RasterIO(GF_Read, xoff, yoff, r.width, r.height, v.data(), r.width, r.height, GDT_Float64, 0, 0,
                                 nullptr),
                  CE_None);
        // The mask is 0 where a pixel is no-data; MeasureWindow relies on this for its valid
        // flags.
        EXPECT_EQ(band->GetMaskBand()->RasterIO(GF_Read, xoff, yoff, r.width, r.height, m.data(), r.width, r.height,
                                                GDT_Byte, 0, 0, nullptr),
                  CE_None);
        r.values.push_back(std::move(v));
        r.valid.push_back(std::move(m));
    }
    GDALClose(ds);
    return r;
}

namespace {
sqlite3* OpenDb(const std::string& store) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK)
        << store;
    return db;
}
}  // namespace

Records ReadRecords(const std::string& store) {
    Records out;
    sqlite3* db = OpenDb(store);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT l.name, t.tile_row, t.tile_column, t.record FROM wavetile_tiles t "
                                 "JOIN wavetile_layers l ON l.id = t.layer_id WHERE t.level = 0",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 3));
        const int n = sqlite3_column_bytes(st, 3);
        out[{reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_int(st, 1),
             sqlite3_column_int(st, 2)}] = std::vector<std::uint8_t>(p, p + n);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

void WriteRecord(const std::string& store, int row, int column, const std::vector<std::uint8_t>& record,
                 bool updateCrc) {
    sqlite3* db = OpenDb(store);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, "UPDATE wavetile_tiles SET record = ?1 WHERE level = 0 AND tile_row = ?2 AND tile_column = ?3",
                  -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, row);
    sqlite3_bind_int(st, 3, column);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    if (updateCrc) {
        EXPECT_TRUE(wts::RecomputeChecks(db));
    }
    sqlite3_close(db);
}

void ExecSql(const std::string& store, const std::string& sql, bool recomputeChecks) {
    sqlite3* db = OpenDb(store);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // SQLite allocates the message, so it must be freed with sqlite3_free, which accepts null.
    sqlite3_free(err);
    if (recomputeChecks) {
        EXPECT_TRUE(wts::RecomputeChecks(db));
    }
    sqlite3_close(db);
}

// Joins the first column of the rows with bars: rows 3, null and 7 give "3|NULL|7". No rows give
// an empty string.
std::string QueryText(const std::string& store, const std::string& sql) {
    sqlite3* db = OpenDb(store);
    sqlite3_stmt* st = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
        if (!out.empty()) out += "|";
        const unsigned char* t = sqlite3_column_text(st, 0);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Each entry pairs the name inside the archive with the file on disk that supplies its bytes.
void WriteZip(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
    void* handle = CPLCreateZip(zip.c_str(), nullptr);
    ASSERT_NE(handle, nullptr) << zip;
    for (const auto& [name, file] : entries) {
        const std::string bytes = Slurp(file);
        ASSERT_EQ(CPLCreateFileInZip(handle, name.c_str(), nullptr), CE_None);
        ASSERT_EQ(CPLWriteFileInZip(handle, bytes.data(), static_cast<int>(bytes.size())), CE_None);
        ASSERT_EQ(CPLCloseFileInZip(handle), CE_None);
    }
    // Closing writes the archive's directory, without which the entries cannot be found.
    ASSERT_EQ(CPLCloseZip(handle), CE_None);
}

// Returns an empty string when the directory is absent. The error_code overload keeps the check
// from throwing.
std::string SharedData() {
    std::error_code ec;
    return fs::is_directory(WAVETILE_SHARED_DATA_DIR, ec) ? std::string(WAVETILE_SHARED_DATA_DIR) : std::string();
}

double Luma(double r, double g, double b) {
    return std::clamp(std::floor(0.299 * r + 0.587 * g + 0.114 * b + 0.5), 0.0, 255.0);
}

double WindowError::Rmse() const { return count ? std::sqrt(sumSquares / static_cast<double>(count)) : 0.0; }

WindowError MeasureWindow(const Raster& ref, const Raster& got, bool luma, int x0, int y0, int w, int h) {
    WindowError e;
    double sum = 0;
    long counted = 0;
    const bool viaFloat = !ref.types.empty() && ref.types[0] == GDT_Float64;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            const std::size_t i =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(ref.width) + static_cast<std::size_t>(x);
            double r = 0, g = 0;
            bool refValid = true, gotValid = true;
            if (luma) {
                // The codec measures every pixel; only pixels of the no-data
                // colour (the layer's alpha) are no-data.
                const auto noData = [&](const Raster& t) {
                    return t.nodata && t.values[0][i] == *t.nodata && t.values[1][i] == *t.nodata &&
                           t.values[2][i] == *t.nodata;
                };
                refValid = !noData(ref);
                gotValid = !noData(got);
                r = Luma(ref.values[0][i], ref.values[1][i], ref.values[2][i]);
                g = Luma(got.values[0][i], got.values[1][i], got.values[2][i]);
            } else {
                refValid = ref.valid[0][i] != 0;
                gotValid = got.valid[0][i] != 0;
                r = viaFloat ? static_cast<double>(static_cast<float>(ref.values[0][i])) : ref.values[0][i];
                g = got.values[0][i];
            }
            if (refValid != gotValid) ++e.noDataMoved;
            if (!refValid || !gotValid) continue;
            const double d = std::fabs(g - r);
            e.maxAbs = std::max(e.maxAbs, d);
            e.sumSquares += d * d;
            ++e.count;
            e.changed += d != 0;
            if (r != 0) {
                sum += d / std::fabs(r);
                ++counted;
            }
        }
    }
    e.meanRel = counted ? sum / static_cast<double>(counted) : 0.0;
    return e;
}

}  // namespace wavetile::testing

namespace wavetile::testing {
// A text search, not a parser: it takes the first match at any depth and needs the colon right
// after the key. A missing key gives -1, which looks the same as a stored -1.
long long JsonInt(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const auto p = json.find(k);
    return p == std::string::npos ? -1 : std::atoll(json.c_str() + p + k.size());
}

double JsonNumber(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const auto p = json.find(k);
    if (p == std::string::npos) return std::nan("");
    const char* start = json.c_str() + p + k.size();
    char* end = nullptr;
    const double v = std::strtod(start, &end);
    // When strtod consumes nothing, as for null, the result is NaN, the same as for a missing key.
    return end == start ? std::nan("") : v;
}
}  // namespace wavetile::testing
