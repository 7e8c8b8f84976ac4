// wavetile demo: sample rasters packed loss-less and lossy, unpacked,
// compared, with one table of ratios, errors and speeds and a picture each.
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Commands.hpp"
#include "Report.hpp"
#include "SampleRasters.hpp"
#include "ToolError.hpp"
#include "wts/Summary.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;

namespace {

// Makes a name fit for files and layers: letters, digits, '-' and '.' stay, any other byte becomes
// '_'. "my dem (1)" gives "my_dem__1_".
std::string Safe(const std::string& s) {
    std::string out;
    // The cast matters because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    for (char c : s) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    return out;
}

// Whether a word can stand in a shell command without quotes. An empty one cannot, since it would
// vanish from the command.
bool PlainWord(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
        // first.
        return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("/._-+=:,@%", c) != nullptr);
    });
}

// A word for a POSIX shell: a path in the home folder as ~/PATH, a word
// that holds nothing the shell would read as it is, others in single quotes.
std::string ShellWord(const std::string& s) {
    const char* home = std::getenv("HOME");
    if (home && *home) {
        const std::string prefix = std::string(home) + "/";
        // The shell expands a tilde only outside quotes, so the short form is used only when the
        // rest of the path needs none. A path in the home folder with a space in it is quoted in
        // full instead.
        if (s.size() > prefix.size() && s.rfind(prefix, 0) == 0 && PlainWord(s.substr(prefix.size()))) {
            return "~/" + s.substr(prefix.size());
        }
    }
    if (PlainWord(s)) return s;
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes: the string is closed, an escaped
    // quote is added and a new string opened, so it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One line of the table. The relative errors are fractions, turned into percent when printed, and
// the speeds are in millions of raw bytes per second.
struct Row {
    std::string raster, kind, mode;
    std::int64_t tiles = 0;
    double ratio = 0, meanRel = 0, worstTile = 0, maxAbs = 0, psnr = 0, encMBps = 0, decMBps = 0;
    std::int64_t over = 0;
};

// A bound for the demonstration of --max-abs-err on a DEM: a twentieth of
// its value range (the errors of the lossy runs at 1 %), rounded down to 1,
// 2 or 5 times a power of ten.
double DemoBound(const std::string& path, int band) {
    wts::DatasetPtr ds = wts::OpenRaster(path);
    double minMax[2] = {0, 0};
    // TRUE allows GDAL an approximate range, which is enough for a rounded bound. Band 0 stands
    // for no particular band, so the first is measured.
    if (ds->GetRasterBand(std::max(band, 1))->ComputeRasterMinMax(TRUE, minMax) != CE_None) return 1.0;
    const double range = (minMax[1] - minMax[0]) / 20.0;
    // The test is written so that NaN fails it too; a flat raster, with a range of 0, also gets
    // the bound 1.
    if (!(range > 0) || !std::isfinite(range)) return 1.0;
    // For values from 0 to 1500 the twentieth is 75 and the decade 10; 5 x 10 is not above 75, so
    // the bound is 50. For a twentieth of 30 the step 5 is too large and 2 gives 20.
    const double decade = std::pow(10.0, std::floor(std::log10(range)));
    for (const double step : {5.0, 2.0, 1.0}) {
        if (step * decade <= range) return step * decade;
    }
    // Reached only if rounding has put the decade itself just above the range.
    return decade;
}

}  // namespace

int Demo(const DemoOptions& o) {
    wts::InitGdal();
    std::error_code ec;
    fs::create_directories(o.outputDir, ec);
    if (ec) throw ToolError(o.outputDir, "cannot create the folder: " + ec.message());

    std::vector<SampleRaster> samples;
    std::string note;
    if (!o.inputs.empty()) {
        samples = RastersFrom(o.inputs);
        note = "Rasters named on the command line.";
    } else {
        const std::string cache = o.cacheDir.empty() ? DefaultCacheDir() : o.cacheDir;
        std::string why;
        samples = DebianSamples(cache, why);
        if (samples.empty()) {
            note = "No sample rasters could be had (" + why + "): using generated rasters instead.";
            samples = GeneratedSamples((fs::path(o.outputDir) / "generated").string());
        } else {
            note = "Sample rasters unpacked from Debian packages (apt-get download), cached in " + cache +
                   (why.empty() ? "." : "; some are missing: " + why + ".");
        }
    }
    if (samples.empty()) throw ToolError(o.outputDir, "no rasters to run on");
    if (!o.quiet) {
        std::printf("%s\n", note.c_str());
        for (const auto& s : samples) std::printf("  %-34s %s\n", s.label.c_str(), s.origin.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }

    const std::string store = (fs::path(o.outputDir) / "demo.wts").string();
    fs::remove(store, ec);
    std::vector<Row> rows;
    bool ok = true;
    std::string biggest;
    std::int64_t biggestBytes = 0;
    // Packs a sample (loss-less, lossy, or lossy within a bound), unpacks and
    // compares it, and adds its row; the tiles are judged by the tool's
    // measure of each tile, which is the codec's.
    const auto run = [&](const SampleRaster& s, const std::string& mode, const wts::LayerChoice& settings) {
        const std::string stem = Safe(fs::path(s.path).stem().string()) + "-" + mode;
        EncodeOptions enc;
        enc.input = s.path;
        enc.store = store;
        enc.settings.choice = settings;
        enc.settings.choice.modeGiven = true;  // the demo compares both modes on every layer, class layers included
        enc.settings.choice.tileSize = o.tileSize;
        if (s.band > 0) enc.settings.choice.bands = {s.band};
        enc.settings.choice.name = stem;
        enc.run = o.run;
        try {
            // Rasters of several stored bands are shown by their first band.
            if (s.band == 0) {
                const wts::RasterSource src(s.path);
                if (src.Plan(enc.settings.choice).front().info.StoredBands() > 1) enc.settings.choice.bands = {1};
            }
            const EncodeSummary es = Encode(enc);
            const wts::LayerSummary& ls = es.layers.front();
            DecodeOptions dec;
            dec.store = store;
            dec.layer = ls.info.name;
            dec.output.path = (fs::path(o.outputDir) / (stem + ".tif")).string();
            dec.run = o.run;
            const DecodeSummary ds = Decode(dec);
            CompareOptions cmp;
            cmp.a = s.path;
            cmp.b = dec.output.path;
            cmp.png = (fs::path(o.outputDir) / (stem + ".png")).string();
            const CompareResult cr = Compare(cmp);
            Row r;
            r.raster = s.label;
            r.kind = wts::KindName(ls.info.kind);
            r.mode = mode == "lossless" ? "loss-less" : mode;
            r.tiles = ls.stats.tiles;
            r.ratio = wts::Ratio(ls.stats.rawBytes, ls.stats.storedBytes);
            r.meanRel = ls.error.judged.MeanRelative();
            r.worstTile = ls.worstRelErr;
            r.maxAbs = ls.error.judged.maxAbsolute;
            r.psnr = ls.error.Psnr(ls.info.kind);
            r.encMBps = ls.seconds > 0 ? static_cast<double>(ls.stats.rawBytes) / 1e6 / ls.seconds : 0;
            r.decMBps = ds.seconds > 0 ? static_cast<double>(ds.rawBytes) / 1e6 / ds.seconds : 0;
            r.over = ls.overTarget;
            // Loss-less runs must come back exact, also through the decoded file.
            if (!ls.info.lossy && (cr.error.maxAbsolute != 0 || cr.error.noDataMismatches != 0)) ok = false;
            if (ls.stats.rawBytes > biggestBytes) {
                biggestBytes = ls.stats.rawBytes;
                biggest = s.path;
            }
            rows.push_back(r);
            return ls.info.kind;
        } catch (const ToolError& e) {
            ReportFailure(e);
        } catch (const wts::Error& e) {
            ReportFailure(InToolWords(e));
        }
        ok = false;
        return wts::LayerKind::Gray;
    };
    const SampleRaster* dem = nullptr;
    for (const SampleRaster& s : samples) {
        wts::LayerChoice lossless, lossy;
        lossless.lossy = false;
        lossy.relErr = o.relErr;
        run(s, "lossless", lossless);
        if (run(s, "lossy", lossy) == wts::LayerKind::Attribute && !dem) dem = &s;
    }
    // One DEM within a bound in its own units, the bound alone.
    double bound = 0;
    if (dem) {
        bound = DemoBound(dem->path, dem->band);
        wts::LayerChoice bounded;
        bounded.relErr = 0;
        bounded.maxAbsErr = bound;
        run(*dem, "max-abs", bounded);
    }

    std::printf("%-34s %-9s %-9s %5s %7s %12s %10s %10s %8s %6s %9s %9s\n", "raster", "layer", "mode", "tiles", "ratio",
                "mean rel err", "worst tile", "max abs", "PSNR dB", ">tgt", "enc MB/s", "dec MB/s");
    for (const Row& r : rows) {
        const std::string psnr = std::isnan(r.psnr) ? "-"
                                 : std::isinf(r.psnr)
                                     ? "inf"
                                     : std::to_string(static_cast<int>(std::lround(r.psnr * 10)) / 10.0).substr(0, 5);
        std::printf("%-34s %-9s %-9s %5lld %7.2f %11.5f%% %9.5f%% %10.4g %8s %6lld %9.1f %9.1f\n", r.raster.c_str(),
                    r.kind.c_str(), r.mode.c_str(), static_cast<long long>(r.tiles), r.ratio, r.meanRel * 100,
                    r.worstTile * 100, r.maxAbs, psnr.c_str(), static_cast<long long>(r.over), r.encMBps, r.decMBps);
    }
    std::printf(
        "\nErrors as the codec measures them: over the nodes that are not no-data, for RGBA layers on the Y\n"
        "plane (PSNR of R, G, B). Lossy target: mean relative error %g per tile; '>tgt' counts the tiles\n"
        "beyond what the codec promises (1.05 x the target).\n",
        o.relErr);
    if (dem) {
        std::printf(
            "max-abs: %s packed with --rel-err 0 --max-abs-err %g;\n"
            "'>tgt' counts the tiles with a node off by more than that.\n",
            dem->label.c_str(), bound);
    }
    std::printf("Store, decoded GeoTIFFs and pictures (reference | decoded | error heat map) are in %s/.\n",
                o.outputDir.c_str());

    // Encode throughput with one thread and with all, on a mosaic of the
    // largest raster big enough to keep every thread busy.
    if (!biggest.empty()) {
        const int all = wts::ResolveThreads(o.run.threads);
        const std::string mosaic = (fs::path(o.outputDir) / "mosaic.tif").string();
        WriteMosaic(biggest, mosaic, 4096);
        const wts::RasterSource src(mosaic);
        double mbps[2][2] = {};
        std::string kind;
        for (int m = 0; m < 2; ++m) {
            for (int k = 0; k < 2; ++k) {
                EncodeOptions enc;
                enc.input = mosaic;
                enc.store = (fs::path(o.outputDir) / "throughput.wts").string();
                fs::remove(enc.store, ec);
                enc.settings.choice.lossy = m == 1;
                enc.settings.choice.modeGiven = true;
                enc.settings.choice.relErr = o.relErr;
                enc.settings.choice.tileSize = o.tileSize;
                if (src.Plan(enc.settings.choice).front().info.StoredBands() > 1) enc.settings.choice.bands = {1};
                enc.run.threads = k == 0 ? 1 : all;
                const EncodeSummary es = Encode(enc);
                const wts::LayerSummary& ls = es.layers.front();
                kind = wts::KindName(ls.info.kind);
                mbps[m][k] = ls.seconds > 0 ? static_cast<double>(ls.stats.rawBytes) / 1e6 / ls.seconds : 0;
                fs::remove(enc.store, ec);
            }
        }
        std::printf("\nEncode throughput on %s repeated to %d x %d (%s layer, tiles of %d):\n",
                    fs::path(biggest).filename().string().c_str(), src.width(), src.height(), kind.c_str(), o.tileSize);
        std::printf("  loss-less  %7.1f MB/s with 1 thread  %7.1f MB/s with %d threads\n", mbps[0][0], mbps[0][1], all);
        std::printf("  lossy      %7.1f MB/s with 1 thread  %7.1f MB/s with %d threads\n", mbps[1][0], mbps[1][1], all);
        fs::remove(mosaic, ec);
    }
    if (!ok) std::printf("Some runs failed or a loss-less run was not exact.\n");
    if (!rows.empty()) {
        // The layers on a map, with the differences from the rasters where they lie.
        std::vector<std::string> folders;
        for (const SampleRaster& s : samples) {
            const std::string folder = fs::absolute(s.path).parent_path().string();
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
        }
        std::string command = ShellWord(o.program) + " serve " + ShellWord(store);
        for (const std::string& folder : folders) command += " --source-dir " + ShellWord(folder);
        std::printf("\nSee every layer on a map in the browser:\n  %s\n", command.c_str());
    }
    std::fflush(stdout);
    return ok ? kExitOk : kExitFailed;
}

}  // namespace wavetile::cli
