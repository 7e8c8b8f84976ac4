#pragma once
// Helpers of the end-to-end tests of the wavetile tool: running it as a child
// process, writing small GeoTIFFs with GDAL, reading rasters and stores back.
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.hpp"

namespace wavetile::testing {

struct ToolRun {
    int exitCode = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out, err;
};

// Runs the wavetile binary with `args` (and extra environment variables).
ToolRun RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

struct RunOptions {
    std::map<std::string, std::string> env;  // extra environment variables
    bool asNobody = false;                   // run as user and group 65534 (for tests run as root)
    std::size_t addressSpaceBytes = 0;       // a limit of its address space (RLIMIT_AS); 0: none
};

// A wavetile run in a child process of its own, for tests that run it beside
// other runs or signal it. Killed and reaped when it is still running at
// destruction.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args, const RunOptions& options = RunOptions());
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    void Signal(int signal) const;
    // Whether it has ended, waiting `seconds` at most.
    bool EndsWithin(double seconds);
    // Whether it has the file at `path` open, waiting `seconds` at most for
    // it to open it; false when it ended first.
    bool HasOpen(const std::string& path, double seconds = 60);
    // Its outcome; waits for it to end.
    ToolRun Wait();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string outPath_, errPath_;
    std::optional<ToolRun> result_;
};

// A point where a run waits for the test (the tool's WAVETILE_TEST_PAUSE_AT
// hook): a FIFO the run opens and reads one byte from.
class PausePoint {
public:
    // `at`: "lock" or "tile:N"; the FIFO is made in `dir`.
    PausePoint(const std::string& dir, const std::string& at);
    ~PausePoint();
    // The environment that makes a run pause here.
    std::map<std::string, std::string> Env() const;
    // Waits (`seconds` at most) until `run` has reached the point; false when
    // it ended or did not get there in time.
    bool Reached(ToolProcess& run, double seconds = 60);
    // Lets the run that reached the point go on.
    void Release();

private:
    std::string fifo_, at_;
    int fd_ = -1;
};

using wavetile::testing::TempDir;

struct RasterShape {
    int width = 100, height = 80, bands = 1;
    GDALDataType type = GDT_Float32;
    std::optional<double> nodata;
    bool nodataEveryBand = false;  // the no-data nodes in every band, not only in band 1
    bool palette = false;
    bool random = false;  // incompressible values instead of smooth ones
    int epsg = 32633;
    std::array<double, 6> geo{400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0};
};

// Writes a GeoTIFF of smooth values with some noise; every 97th node (of
// band 1, or of every band) is no-data when a no-data value is given.
void WriteRaster(const std::string& path, const RasterShape& shape);

struct Raster {
    int width = 0, height = 0, bands = 0;
    std::vector<std::vector<double>> values;       // per band
    std::vector<std::vector<std::uint8_t>> valid;  // per band, from GDAL's mask
    std::array<double, 6> geo{};
    bool hasGeo = false;
    std::string wkt;
    std::optional<double> nodata;  // band 1
    std::vector<GDALDataType> types;
};
// Reads a raster, or a window of it.
Raster ReadRaster(const std::string& path, int xoff = 0, int yoff = 0, int w = -1, int h = -1);

// Full-resolution tile records of a store, (layer name, row, column) -> record bytes.
using Records = std::map<std::tuple<std::string, int, int>, std::vector<std::uint8_t>>;
Records ReadRecords(const std::string& store);
// Replaces the record of a full-resolution tile (of every layer) with `record`; with
// `updateCrc` the stored checks follow it.
void WriteRecord(const std::string& store, int row, int column, const std::vector<std::uint8_t>& record,
                 bool updateCrc);
// Runs SQL on a store (for tests that damage it); with `recomputeChecks` the
// checks of its layer rows and tiles are made to match the edit.
void ExecSql(const std::string& store, const std::string& sql, bool recomputeChecks = false);
std::string QueryText(const std::string& store, const std::string& sql);

// Writes a zip archive holding the files `entries` (name in the archive, file).
void WriteZip(const std::string& zip, const std::vector<std::pair<std::string, std::string>>& entries);

// Path of the shared sample rasters, empty when absent.
std::string SharedData();

// Y of an R, G, B pixel as written down for this test suite (BT.601 weights,
// summed in this order, halves rounded up, 0 .. 255); the codec searches
// RGBA tiles on this plane.
double Luma(double r, double g, double b);

// The error of a window of a decoded raster against its source, measured
// here from the two rasters as the codec promises it: one-band rasters over
// the nodes valid in the source (GDAL's mask; a 64-bit source as its nearest
// float), RGB(A) rasters (`luma`) on the Y plane of bands 1 to 3 over every
// pixel but those of the no-data colour (band 1's no-data value in all three
// bands). Nodes whose reference is 0
// do not count towards the mean relative error (0 when none counts).
struct WindowError {
    double meanRel = 0, maxAbs = 0, sumSquares = 0;
    long count = 0, changed = 0;  // nodes measured, of them nodes that changed
    long noDataMoved = 0;         // valid in one raster and not in the other
    double Rmse() const;
};
WindowError MeasureWindow(const Raster& ref, const Raster& got, bool luma, int x0, int y0, int w, int h);

}  // namespace wavetile::testing

namespace wavetile::testing {
// The first integer field `key` of a JSON text (the tool's summaries are flat
// enough for this), or -1.
long long JsonInt(const std::string& json, const std::string& key);
// The first number field `key` of a JSON text, or NaN (absent, or not a number).
double JsonNumber(const std::string& json, const std::string& key);
}  // namespace wavetile::testing
