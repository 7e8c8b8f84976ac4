#include "Cli.hpp"

#include <gdal_priv.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Commands.hpp"
#include "Interrupts.hpp"
#include "LaunchServer.hpp"
#include "Progress.hpp"
#include "Report.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

namespace {

struct Common {
    bool quiet = false, verbose = false, json = false;
    int threads = 0;
    double waitSeconds = std::chrono::duration<double>(wts::kDefaultBusyTimeout).count();
};

void AddCommon(CLI::App* app, Common& c, bool threads) {
    app->add_flag("-q,--quiet", c.quiet, "No summary and no progress bar");
    app->add_flag("-v,--verbose", c.verbose, "More detail in the summary");
    app->add_flag("--json", c.json, "Print the summary as one JSON document");
    if (threads) {
        app->add_option("--threads", c.threads,
                        "Worker threads (default: all cores; fewer when half the memory holds fewer codecs: "
                        "each needs about 80 bytes per node of a tile, its side rounded up to a power of two, "
                        "5 MiB at --tile 256, 5 GiB at --tile " +
                            std::to_string(wts::kMaxTileSide) + ")")
            ->check(CLI::Range(1, 1024));
    }
}

// How long a command that opens a store waits for another program writing it.
void AddWait(CLI::App* app, Common& c) {
    app->add_option(
           "--wait", c.waitSeconds,
           "Seconds to wait for another program that is writing the store before failing \"busy\" "
           "(default " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wts::kDefaultBusyTimeout).count()) + ")")
        ->check(CLI::Range(0.0, 86400.0));
}

// A finite number, with a message in words; its range is the encode
// settings' rule (wts::CheckEncodeRequest).
CLI::Validator FiniteNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return text + " is not a number";
            return "";
        },
        "NUMBER");
}

RunOptions Run(const Common& c) {
    const auto wait = std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(c.waitSeconds));
    return RunOptions{c.threads, !c.quiet && Progress::StderrIsTerminal(), wts::StoreOptions{wait}};
}

// --json wins over --quiet: with both, the JSON document is still printed. The caller has already
// built both texts, whichever one is used.
void Print(const Common& c, const std::string& text, const std::string& json) {
    if (c.json) {
        std::fputs(json.c_str(), stdout);
    } else if (!c.quiet) {
        std::fputs(text.c_str(), stdout);
    }
    // Pushes the summary out at once, also when standard output is a pipe or a file and therefore
    // fully buffered.
    std::fflush(stdout);
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
    if (const int serveAt = ServeCommandAt(argc, argv)) return RunMapServer(argc, argv, serveAt);
    CLI::App app{
        "wavetile: packs rasters into a tile store with the wavelet tile codec, reads them back as "
        "georeferenced rasters and measures what it cost."};
    app.name("wavetile");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(std::string("Examples:\n"
                           "  wavetile encode dem.tif dem.wts --mode lossy --rel-err 0.001\n"
                           "  wavetile info dem.wts\n"
                           "  wavetile decode dem.wts dem-back.tif --window 0 0 512 512\n"
                           "  wavetile compare dem.tif dem-back.tif --png diff.png\n"
                           "  wavetile demo\n"
                           "  wavetile serve dem.wts ortho.wts\n"
                           "Run 'wavetile COMMAND --help' for the options of a command.") +
               kExitCodes);
    Common common;
    app.add_flag("-q,--quiet", common.quiet, "No summary and no progress bar");
    app.add_flag("-v,--verbose", common.verbose, "More detail in the summary");

    // encode
    EncodeOptions enc;
    wts::EncodeRequest request;
    std::string mode, layerType, overviews, resampling;
    double relErr = 0, maxAbsErr = 0, nodata = 0;
    int tile = 0;
    Common encCommon;
    CLI::App* encode = app.add_subcommand("encode", "Pack a raster GDAL can read into a tile store");
    encode->add_option("INPUT", enc.input, "Raster to pack (any format GDAL reads)")->required();
    encode->add_option("STORE", enc.store, "Tile store (an SQLite file; created when absent)")->required();
    CLI::Option* modeOpt = encode->add_option(
        "--mode", mode,
        "lossless or lossy (default lossy; class layers default to lossless unless --mode, --rel-err, "
        "--max-abs-err or --strict is given, as lossy coding changes class numbers)");
    CLI::Option* relErrOpt =
        encode
            ->add_option(
                "--rel-err", relErr,
                "Mean relative error per tile in lossy mode (default 0.01; 0 with --max-abs-err: the bound alone)")
            ->check(FiniteNumber());
    CLI::Option* maxAbsErrOpt = encode
                                    ->add_option("--max-abs-err", maxAbsErr,
                                                 "Largest absolute error of any valid node in lossy mode, in the "
                                                 "layer's units (RGBA: of the Y plane); default none")
                                    ->check(FiniteNumber());
    CLI::Option* tileOpt = encode->add_option(
        "--tile", tile, "Tile side in nodes, 1 to " + std::to_string(wts::kMaxTileSide) + " (default 256)");
    CLI::Option* layerTypeOpt = encode->add_option(
        "--layer-type,--layer", layerType,
        "What the bands become: auto, attribute, gray, rgba or semantic (default auto; --layer is its old name)");
    encode
        ->add_option("--bands,--band", request.bands,
                     "The bands of the layer, 1-based, in this order (e.g. 4,3,2; default every band)")
        ->delimiter(',');
    CLI::Option* nodataOpt = encode->add_option("--nodata", nodata, "No-data value, instead of the band's own");
    encode->add_option("--name", request.name, "Layer name (default: the file name)");
    bool strict = false;
    CLI::Option* strictOpt =
        encode->add_flag("--strict", strict,
                         "Keep every tile within --rel-err and --max-abs-err and its no-data nodes in "
                         "place: a tile that misses them is re-packed at a tighter target, loss-less "
                         "when that fails too");
    encode->add_flag("--overwrite", enc.overwrite, "Replace layers of the same name");
    CLI::Option* overviewsOpt =
        encode->add_option("--overviews", overviews,
                           "Overview levels: auto (2x, 4x, ... until a level fits one tile; the default), none, or "
                           "factors such as 2,4,8");
    CLI::Option* resamplingOpt =
        encode->add_option("--resampling", resampling,
                           "How overview nodes are computed: average, nearest or mode (default: mode for class "
                           "layers, average otherwise); no-data nodes never count");
    encode->add_flag("--accept-float32", request.acceptFloat32,
                     "Loss-less mode: round values a 32-bit float cannot hold exactly (Float64, 32-bit integers "
                     "beyond 2^24) instead of refusing the raster; the summary counts them");
    AddCommon(encode, encCommon, true);
    AddWait(encode, encCommon);
    encode->footer(
        std::string("Layer types (--layer-type auto): a raster becomes one layer. 3 or 4 byte bands that are colour\n"
                    "(Red, Green, Blue, Alpha) become an RGBA layer (alpha from band 4, the no-data value or the\n"
                    "mask); any other bands (all of them, or those --bands names) one layer holding each band\n"
                    "apart: attribute when a band is floating-point or 16/32-bit integer (32-bit floats, the\n"
                    "no-data value as marker, -10000 when there is none), semantic when a byte band has a colour\n"
                    "table or attribute table, gray-scale otherwise. --layer-type rgba takes 3 or 4 bands that are\n"
                    "colour, or the ones --bands names. Every tile of every band is unpacked again and\n"
                    "measured as the codec measures it: the mean relative error over the nodes that are not\n"
                    "no-data (nodes of 0 do not count), for RGBA layers on the Y plane (luma) of the decoded\n"
                    "colours, beside the PSNR of R, G, B and the largest alpha error; for class layers also\n"
                    "the share of changed classes. The codec keeps a tile within 1.05 x --rel-err and within\n"
                    "--max-abs-err; the summary counts the tiles that miss them; --strict re-packs those, so\n"
                    "that every tile stays within --rel-err and --max-abs-err themselves.\n"
                    "An encode that fails or is interrupted leaves the store as it was; one that finds another\n"
                    "writer at the store waits for it (10 s at most, then it fails busy).\n\n"
                    "Types: the layer remembers its source type, which decode, the GDAL driver and Python give\n"
                    "back. Attribute layers hold 32-bit floats: in loss-less mode a value a float cannot hold\n"
                    "exactly (Float64, 32-bit integers beyond 2^24) is refused, naming it and where it is,\n"
                    "unless --accept-float32 rounds it. Ratios are against the source's own bytes.\n\n"
                    "Examples:\n"
                    "  wavetile encode dem.tif store.wts\n"
                    "  wavetile encode dem.tif store.wts --rel-err 0.001 --strict --name dem-fine\n"
                    "  wavetile encode dem.tif store.wts --rel-err 0 --max-abs-err 0.5 --name dem-50cm\n"
                    "  wavetile encode ortho.tif store.wts --mode lossless --tile 512 --threads 4\n"
                    "  wavetile encode landsat.tif store.wts --bands 4,3,2\n"
                    "  wavetile encode landsat.tif store.wts --layer-type rgba --bands 4,3,2 --name false-colour\n"
                    "  wavetile encode scan.tif store.wts --layer-type gray --bands 2 --json") +
        kExitCodes);

    // decode
    DecodeOptions dec;
    std::vector<int> window;
    Common decCommon;
    CLI::App* decode = app.add_subcommand("decode", "Unpack a layer (or a window of it) into a georeferenced raster");
    decode->add_option("STORE", dec.store, "Tile store")->required();
    decode
        ->add_option("OUTPUT", dec.output.path,
                     "Raster to write; the format follows the extension (GeoTIFF by default)")
        ->required();
    decode->add_option("--layer", dec.layer, "Name of the layer to unpack (needed when the store holds several)");
    decode->add_option("--window", window, "Only this window: XOFF YOFF XSIZE YSIZE in nodes (of the level)")
        ->expected(4);
    decode->add_option("--level", dec.level, "Overview level to unpack (0: full resolution, the default)")
        ->check(CLI::NonNegativeNumber);
    decode->add_option("--of", dec.output.format, "GDAL format name, instead of the one the extension names");
    decode->add_option("--co", dec.output.options, "GDAL creation option NAME=VALUE (repeatable)");
    decode->add_option("--ot", dec.output.dataType,
                       "Output data type (GDAL name, e.g. Int16); default the layer's source type");
    std::vector<double> scale;
    CLI::Option* scaleOpt =
        decode
            ->add_option("--scale", scale,
                         "[SRC_MIN SRC_MAX [DST_MIN DST_MAX]]: map values linearly, as gdal_translate -scale "
                         "(source range default: the window's smallest and largest value; target 0 255)")
            ->expected(0, 4);
    double outNodata = 0;
    CLI::Option* outNodataOpt =
        decode->add_option("--nodata", outNodata, "No-data value of the output, written for the layer's no-data nodes");
    AddCommon(decode, decCommon, true);
    AddWait(decode, decCommon);
    decode->footer(std::string("Only the tiles the window needs are read. The output is written beside OUTPUT under\n"
                               "a temporary name and moved into place when complete.\n\n"
                               "Nothing is lost unsaid: a format that cannot hold the layer's type (a float DEM as\n"
                               "PNG or JPEG), a no-data value the output type cannot hold and values beyond an\n"
                               "integer --ot fail with a message naming them, unless --scale maps the values (a\n"
                               "format's smallest type that holds DST_MIN..DST_MAX is taken), --ot names a type the\n"
                               "format writes or --nodata a no-data value that fits. Class layers keep their colour\n"
                               "table and attribute table (class names).\n\n"
                               "Types: without --ot the output has the layer's source type (Int16 comes back Int16,\n"
                               "UInt16 UInt16, Byte Byte, Float32 Float32). Lossy values written as an integer type\n"
                               "are rounded to the nearest integer and clamped to the type's range.\n\n"
                               "Examples:\n"
                               "  wavetile decode store.wts dem.tif\n"
                               "  wavetile decode store.wts part.tif --layer dem --window 1024 0 512 512\n"
                               "  wavetile decode store.wts dem.tif --ot Int16 --co COMPRESS=DEFLATE\n"
                               "  wavetile decode store.wts classes.png --layer landcover\n"
                               "  wavetile decode store.wts dem.png --scale 0 3000 0 255 --nodata 0") +
                   kExitCodes);

    // info
    std::string infoStore;
    Common infoCommon;
    CLI::App* info = app.add_subcommand("info", "Show the layers of a store, their settings, sizes and record kinds");
    info->add_option("STORE", infoStore, "Tile store")->required();
    AddCommon(info, infoCommon, false);
    AddWait(info, infoCommon);
    info->footer(std::string("Examples:\n  wavetile info store.wts\n  wavetile info store.wts --json") + kExitCodes);

    // compare
    CompareOptions cmp;
    Common cmpCommon;
    CLI::App* compare = app.add_subcommand("compare", "Measure the error of a raster B against a reference A");
    compare->add_option("A", cmp.a, "Reference raster")->required();
    compare->add_option("B", cmp.b, "Raster to measure, of the same size")->required();
    compare->add_option("--png", cmp.png, "Write a picture: A, B and a heat map of |B - A| side by side");
    AddCommon(compare, cmpCommon, false);
    compare->footer(std::string("Measures over the bands both rasters have: the mean relative error (over nodes with\n"
                                "a non-zero reference), the largest absolute error, the RMSE, the PSNR when both are\n"
                                "8-bit, and the nodes that are no-data in one raster and not in the other.\n\n"
                                "Examples:\n"
                                "  wavetile compare dem.tif dem-back.tif\n"
                                "  wavetile compare photo.tif photo-back.tif --png diff.png --json") +
                    kExitCodes);

    // demo
    DemoOptions demo;
    Common demoCommon;
    CLI::App* demoCmd = app.add_subcommand("demo", "Pack sample rasters loss-less and lossy and print what it cost");
    demoCmd->add_option("INPUTS", demo.inputs, "Rasters or folders to use instead of the sample rasters");
    demoCmd->add_option("--out", demo.outputDir,
                        "Folder for stores, decoded rasters and pictures (default demo-output)");
    demoCmd->add_option("--cache", demo.cacheDir,
                        "Folder for the downloaded sample packages (default ~/.cache/wavetile)");
    demoCmd->add_option("--rel-err", demo.relErr, "Target of the lossy runs (default 0.01)")
        ->check(CLI::PositiveNumber);
    demoCmd->add_option("--tile", demo.tileSize, "Tile side (default 256)")->check(CLI::Range(1, wts::kMaxTileSide));
    AddCommon(demoCmd, demoCommon, true);
    demoCmd->footer(
        std::string("Without INPUTS the sample rasters come from the Debian packages r-cran-terra,\n"
                    "r-cran-stars and python3-skimage (fetched with apt-get download into the cache\n"
                    "folder); when they cannot be had, generated rasters are used and the table says so.\n\n"
                    "Examples:\n  wavetile demo\n  wavetile demo ../shared/data --out /tmp/demo") +
        kExitCodes);

    // serve: a program of its own (LaunchServer.hpp), listed here for the help.
    app.add_subcommand("serve", "Show the layers of stores on a web map in the browser")->allow_extras();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
            std::fprintf(stderr, "wavetile: %s: not a wavetile command (encode, decode, info, compare, demo, serve)\n",
                         argv[1]);
            return kExitUsage;
        }
        std::string which = "wavetile";
        for (CLI::App* sub : app.get_subcommands()) which += " " + sub->get_name();
        std::fprintf(stderr, "wavetile: %s (see '%s --help')\n", e.what(), which.c_str());
        return kExitUsage;
    }

    auto merge = [&](Common& c) {
        c.quiet = c.quiet || common.quiet;
        c.verbose = c.verbose || common.verbose;
    };
    InstallInterruptHandlers();
    try {
        if (encode->parsed()) {
            merge(encCommon);
            if (modeOpt->count()) request.mode = mode;
            if (relErrOpt->count()) request.relErr = relErr;
            if (maxAbsErrOpt->count()) request.maxAbsErr = maxAbsErr;
            if (strictOpt->count()) request.strict = true;
            if (tileOpt->count()) request.tileSize = tile;
            if (layerTypeOpt->count()) request.layerType = layerType;
            if (nodataOpt->count()) request.nodata = nodata;
            if (overviewsOpt->count()) request.overviews = overviews;
            if (resamplingOpt->count()) request.resampling = resampling;
            enc.settings = wts::CheckEncodeRequest(request, EncodeSettingNames());
            enc.run = Run(encCommon);
            const EncodeSummary s = Encode(enc);
            Print(encCommon, EncodeText(s, encCommon.verbose), EncodeJson(s));
        } else if (decode->parsed()) {
            merge(decCommon);
            if (!window.empty()) dec.window = wts::Window{window[0], window[1], window[2], window[3]};
            if (scaleOpt->count()) {
                // A bare --scale gives one empty result.
                if (scaleOpt->results().size() == 1 && scaleOpt->results().front().empty()) scale.clear();
                if (scale.size() != 0 && scale.size() != 2 && scale.size() != 4) {
                    throw UsageError("--scale takes nothing, SRC_MIN SRC_MAX, or SRC_MIN SRC_MAX DST_MIN DST_MAX");
                }
                Scale s;
                if (scale.size() >= 2) s.from = std::array<double, 2>{scale[0], scale[1]};
                if (scale.size() == 4) s.to = {scale[2], scale[3]};
                dec.output.scale = s;
            }
            if (outNodataOpt->count()) dec.output.nodata = outNodata;
            dec.run = Run(decCommon);
            const DecodeSummary s = Decode(dec);
            Print(decCommon, DecodeText(s), DecodeJson(s));
        } else if (info->parsed()) {
            merge(infoCommon);
            wts::InitGdal();
            const StoreInfo s = Info(infoStore, Run(infoCommon).store);
            Print(infoCommon, InfoText(s, infoCommon.verbose), InfoJson(s));
        } else if (compare->parsed()) {
            merge(cmpCommon);
            const CompareResult r = Compare(cmp);
            Print(cmpCommon, CompareText(r, cmp.png), CompareJson(r, cmp.png));
        } else if (demoCmd->parsed()) {
            merge(demoCommon);
            demo.run = Run(demoCommon);
            demo.quiet = demoCommon.quiet;
            demo.program = argv[0];
            return Demo(demo);
        }
    } catch (...) {
        return ReportCaughtFailure();
    }
    return kExitOk;
}

}  // namespace wavetile::cli
