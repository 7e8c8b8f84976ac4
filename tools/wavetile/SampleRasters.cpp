#include "SampleRasters.hpp"

#include <fcntl.h>
#include <gdal_priv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "RasterIO.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;

namespace {

// Runs a program with fixed arguments (no shell) in `dir`, its output
// discarded; true when it exits with status 0.
bool RunQuietly(const std::vector<std::string>& args, const std::string& dir) {
    // execvp wants a null-terminated array of mutable pointers. They point into the strings of
    // args, which stay alive for the whole call.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        // The child leaves through _exit, so it neither runs the parent's exit handlers nor
        // flushes its copies of the parent's stdio buffers. Status 127 makes a failed chdir or
        // exec look like any other failed command to the parent.
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, in which case it is simply repeated; giving up would leave
    // the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child killed by a signal has no exit status and counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct PackageSample {
    const char* package;
    const char* file;  // inside the package
    const char* label;
    int band;
};

constexpr PackageSample kPackageSamples[] = {
    {"r-cran-terra", "usr/lib/R/site-library/terra/ex/elev.tif", "terra elev.tif (DEM, Int16)", 0},
    {"r-cran-stars", "usr/lib/R/site-library/stars/tif/olinda_dem_utm25s.tif", "stars olinda_dem (DEM, Float32)", 0},
    {"r-cran-stars", "usr/lib/R/site-library/stars/tif/L7_ETMs.tif", "stars L7_ETMs.tif band 1", 1},
    {"r-cran-stars", "usr/lib/R/site-library/stars/tif/lc.tif", "stars lc.tif (land cover)", 0},
    {"r-cran-terra", "usr/lib/R/site-library/terra/ex/logo.tif", "terra logo.tif (RGB)", 0},
    {"python3-skimage", "usr/lib/python3/dist-packages/skimage/data/camera.png", "skimage camera.png", 0},
    {"python3-skimage", "usr/lib/python3/dist-packages/skimage/data/astronaut.png", "skimage astronaut.png (RGB)", 0},
};

bool IsRasterName(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".tif" || ext == ".tiff" || ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

}  // namespace

// Tries XDG_CACHE_HOME, then HOME, then the system's temporary folder. A variable that is set but
// empty counts as unset, which avoids a path relative to the working directory.
std::string DefaultCacheDir() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return (fs::path(x) / "wavetile").string();
    if (const char* h = std::getenv("HOME"); h && *h) return (fs::path(h) / ".cache" / "wavetile").string();
    return (fs::temp_directory_path() / "wavetile-cache").string();
}

std::vector<SampleRaster> RastersFrom(const std::vector<std::string>& inputs) {
    std::vector<SampleRaster> out;
    for (const std::string& in : inputs) {
        std::error_code ec;
        // Folders are searched one level deep and filtered by extension. A file named directly is
        // taken whatever its extension, leaving it to GDAL to decide whether it can be read.
        if (fs::is_directory(in, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(in, ec)) {
                if (e.is_regular_file() && IsRasterName(e.path())) files.push_back(e.path());
            }
            // Directory iteration has no defined order, so sorting keeps the list the same from
            // run to run.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) out.push_back({f.string(), f.filename().string(), in, 0});
        } else if (fs::exists(in, ec)) {
            out.push_back({in, fs::path(in).filename().string(), fs::path(in).parent_path().string(), 0});
        } else {
            throw ToolError(in, "no such file or folder");
        }
    }
    return out;
}

// Returns whatever samples are present, so the list can be partial while `why` holds a reason.
// With several failures `why` keeps the last one; it is left untouched when nothing fails.
std::vector<SampleRaster> DebianSamples(const std::string& cacheDir, std::string& why) {
    std::vector<SampleRaster> out;
    const fs::path debs = fs::path(cacheDir) / "debs", root = fs::path(cacheDir) / "samples";
    std::error_code ec;
    fs::create_directories(debs, ec);
    fs::create_directories(root, ec);
    if (ec) {
        why = "cannot create " + cacheDir + ": " + ec.message();
        return out;
    }
    std::vector<std::string> packages;
    // Several samples share a package, so names are collected once each to download and unpack
    // every package a single time.
    for (const auto& s : kPackageSamples) {
        if (std::find(packages.begin(), packages.end(), s.package) == packages.end()) packages.push_back(s.package);
    }
    for (const std::string& pkg : packages) {
        const fs::path dir = root / pkg;
        // The marker, not the folder, proves a complete unpack: a run broken off halfway leaves
        // the folder without it, and the package is unpacked again.
        if (fs::exists(dir / ".unpacked", ec)) continue;
        auto findDeb = [&]() -> fs::path {
            for (const auto& e : fs::directory_iterator(debs, ec)) {
                const std::string n = e.path().filename().string();
                // Debian archives are named package_version_arch.deb. Including the underscore in
                // the prefix keeps a package from matching another whose name merely starts the
                // same way.
                if (n.rfind(pkg + "_", 0) == 0 && e.path().extension() == ".deb") return e.path();
            }
            return {};
        };
        // An archive left by an earlier run is reused, so the network is needed only if none is
        // found. After a download the search is repeated because the file name contains a version
        // not known beforehand.
        fs::path deb = findDeb();
        if (deb.empty()) {
            if (!RunQuietly({"apt-get", "download", pkg}, debs.string())) {
                why = "apt-get download " + pkg + " failed (no network, or no package lists: run apt-get update)";
                continue;
            }
            deb = findDeb();
        }
        if (deb.empty() || !RunQuietly({"dpkg-deb", "-x", deb.string(), dir.string()}, debs.string())) {
            why = "cannot unpack " + pkg + " with dpkg-deb";
            continue;
        }
        std::FILE* mark = std::fopen((dir / ".unpacked").string().c_str(), "w");
        if (mark) std::fclose(mark);
    }
    for (const auto& s : kPackageSamples) {
        const fs::path p = root / s.package / s.file;
        // Checked file by file, so a failed package or a file that its package does not contain
        // just drops out of the list.
        if (fs::exists(p, ec)) {
            out.push_back({p.string(), s.label, std::string("Debian package ") + s.package + ", /" + s.file, s.band});
        }
    }
    return out;
}

std::vector<SampleRaster> GeneratedSamples(const std::string& dir) {
    wts::InitGdal();
    std::error_code ec;
    fs::create_directories(dir, ec);
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    std::vector<SampleRaster> out;
    const double gt[6] = {500000.0, 10.0, 0.0, 4600000.0, 0.0, -10.0};
    OGRSpatialReference utm;
    utm.importFromEPSG(32633);
    auto make = [&](const std::string& name, int w, int h, int bands, GDALDataType type) {
        const std::string path = (fs::path(dir) / name).string();
        wts::DatasetPtr ds(gtiff->Create(path.c_str(), w, h, bands, type, nullptr));
        if (!ds) throw ToolError(path, "cannot write a generated raster (" + wts::GdalReason("GDAL refused") + ")");
        ds->SetGeoTransform(const_cast<double*>(gt));
        ds->SetSpatialRef(&utm);
        return std::make_pair(path, std::move(ds));
    };
    {
        const int w = 700, h = 600;
        auto [path, ds] = make("generated-terrain.tif", w, h, 1, GDT_Float32);
        std::vector<float> v(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                float z = 300.0f + 80.0f * std::sin(x * 0.013f) * std::cos(y * 0.021f) +
                          12.0f * std::sin(x * 0.11f + y * 0.07f);
                if ((x - 350) * (x - 350) + (y - 300) * (y - 300) < 1600) z = -9999.0f;
                v[static_cast<std::size_t>(y) * w + x] = z;
            }
        }
        ds->GetRasterBand(1)->SetNoDataValue(-9999.0);
        if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0, 0, nullptr) !=
            CE_None) {
            throw ToolError(path, "cannot write a generated raster");
        }
        out.push_back({path, "generated terrain (Float32)", "generated", 0});
    }
    {
        const int w = 512, h = 512;
        auto [path, ds] = make("generated-rgb.tif", w, h, 3, GDT_Byte);
        std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = &v[(static_cast<std::size_t>(y) * w + x) * 3];
                p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.03));
                p[1] = static_cast<std::uint8_t>(128 + 100 * std::cos(y * 0.025));
                p[2] = static_cast<std::uint8_t>((x + y) / 4 + (x * y) % 7);
            }
        }
        int map[3] = {1, 2, 3};
        if (ds->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Byte, 3, map, 3, w * 3, 1, nullptr) != CE_None) {
            throw ToolError(path, "cannot write a generated raster");
        }
        out.push_back({path, "generated RGB image", "generated", 0});
    }
    {
        const int w = 300, h = 200;
        auto [path, ds] = make("generated-classes.tif", w, h, 1, GDT_Byte);
        std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x)
                v[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(1 + ((x / 37) + (y / 23) * 3) % 6);
        }
        GDALColorTable ct;
        for (int i = 0; i < 7; ++i) {
            const GDALColorEntry e{static_cast<short>(i * 35), static_cast<short>(255 - i * 30),
                                   static_cast<short>(i * 17), 255};
            ct.SetColorEntry(i, &e);
        }
        ds->GetRasterBand(1)->SetColorTable(&ct);
        if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Byte, 0, 0, nullptr) != CE_None) {
            throw ToolError(path, "cannot write a generated raster");
        }
        out.push_back({path, "generated classes", "generated", 0});
    }
    return out;
}

void WriteMosaic(const std::string& source, const std::string& path, int minSide) {
    wts::DatasetPtr src = wts::OpenRaster(source);
    const int w = src->GetRasterXSize(), h = src->GetRasterYSize(), bands = src->GetRasterCount();
    const int nx = (minSide + w - 1) / w, ny = (minSide + h - 1) / h;
    const GDALDataType type = src->GetRasterBand(1)->GetRasterDataType();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    const char* options[] = {"TILED=YES", nullptr};
    wts::DatasetPtr dst(gtiff->Create(path.c_str(), w * nx, h * ny, bands, type, const_cast<char**>(options)));
    if (!dst) throw ToolError(path, "cannot write (" + wts::GdalReason("GDAL refused") + ")");
    double gt[6];
    if (src->GetGeoTransform(gt) == CE_None) dst->SetGeoTransform(gt);
    if (const OGRSpatialReference* srs = src->GetSpatialRef()) dst->SetSpatialRef(srs);
    std::vector<double> v(static_cast<std::size_t>(w) * h);
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* in = src->GetRasterBand(b);
        GDALRasterBand* out = dst->GetRasterBand(b);
        int has = 0;
        const double nd = in->GetNoDataValue(&has);
        if (has) out->SetNoDataValue(nd);
        out->SetColorInterpretation(in->GetColorInterpretation());
        if (in->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float64, 0, 0, nullptr) != CE_None) {
            throw ToolError(source, "cannot read (" + wts::GdalReason("read error") + ")");
        }
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i) {
                if (out->RasterIO(GF_Write, i * w, j * h, w, h, v.data(), w, h, GDT_Float64, 0, 0, nullptr) !=
                    CE_None) {
                    throw ToolError(path, "cannot write (" + wts::GdalReason("write error") + ")");
                }
            }
        }
    }
}

}  // namespace wavetile::cli
