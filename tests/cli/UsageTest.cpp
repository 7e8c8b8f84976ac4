// The command line: help at every level, and one exact line and exit status
// for every kind of bad usage or unusable input.
#include <filesystem>
#include <fstream>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

TEST(Usage, HelpAtEveryLevelExplainsWithExamples) {
    std::vector<std::vector<std::string>> helps = {{"--help"},         {"encode", "--help"},  {"decode", "--help"},
                                                   {"info", "--help"}, {"compare", "--help"}, {"demo", "--help"}};
    // The map server's own help, through the tool, where it is built.
    if (WAVETILE_WITH_SERVER) helps.push_back({"serve", "--help"});
    for (const std::vector<std::string>& args : helps) {
        const ToolRun r = RunTool(args);
        SCOPED_TRACE(args.front());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Examples:"), std::string::npos);
        EXPECT_NE(r.out.find("Exit status: 0 success, 1 "), std::string::npos);
        if (args.front() == "serve") {
            EXPECT_EQ(r.out.rfind("Show the layers of stores on a web map", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--leaflet"), std::string::npos);
        }
        // The workers' memory, where a command takes --threads.
        if (args.front() == "encode" || args.front() == "decode" || args.front() == "demo") {
            EXPECT_NE(r.out.find("about 80 bytes per node of a tile"), std::string::npos);
            EXPECT_NE(r.out.find("5 GiB at --tile 8192"), std::string::npos);
        }
    }
}

// Files every case can name: a raster, a store and a file that is neither.
class BadUsage : public ::testing::Test {
protected:
    // Runs anew for each test, in a fresh directory. A failed ASSERT here makes GoogleTest skip
    // the test body, so no case runs against a half-built store.
    void SetUp() override {
        RasterShape s;
        s.width = 40;
        s.height = 30;
        WriteRaster(raster, s);
        ASSERT_EQ(RunTool({"encode", raster, store, "--name", "a"}).exitCode, 0);
        // The second layer is what makes a decode without --layer ambiguous, one of the cases
        // below.
        ASSERT_EQ(RunTool({"encode", raster, store, "--name", "b"}).exitCode, 0);
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the tool opens it.
        std::ofstream(text) << "not a raster\n";
    }
    // Must stay declared before the paths: members are initialised in order of declaration, and
    // the paths are built from it.
    TempDir dir;
    const std::string raster = dir / "r.tif", store = dir / "s.wts", text = dir / "notes.txt";
};

TEST_F(BadUsage, GivesOneLineAndTheDocumentedExitStatus) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string err;
    };
    const std::string out = dir / "out.tif";
    const std::vector<Case> cases = {
        {{}, 2, "wavetile: A subcommand is required (see 'wavetile --help')"},
        {{"squash", raster},
         2,
         "wavetile: squash: not a wavetile command (encode, decode, info, compare, demo, serve)"},
        {{"encode", raster}, 2, "wavetile: STORE is required (see 'wavetile encode --help')"},
        {{"encode", raster, store, "--fast"},
         2,
         "wavetile: The following argument was not expected: --fast (see 'wavetile encode --help')"},
        {{"encode", raster, store, "--tile", "0"}, 2, "wavetile: --tile 0: expected a whole number from 1 to 8192"},
        {{"encode", raster, store, "--mode", "fuzzy"}, 2, "wavetile: --mode fuzzy: expected lossless or lossy"},
        {{"encode", raster, store, "--layer-type", "photo"},
         2,
         "wavetile: --layer-type photo: expected auto, attribute, gray, rgba or semantic"},
        {{"encode", raster, store, "--bands", "0"}, 2, "wavetile: --bands 0: bands are numbered from 1"},
        {{"encode", raster, store, "--resampling", "cubic"},
         2,
         "wavetile: --resampling cubic: expected average, nearest or mode"},
        {{"encode", raster, store, "--overviews", "1,2"},
         2,
         "wavetile: --overviews 1,2: expected none, auto or factors such as 2,4,8"},
        {{"encode", raster, store, "--overviews", "2,64"},
         2,
         "wavetile: " + raster +
             ": --overviews 2,64: the factors must increase from 2 up to the layer's larger "
             "side (40); 64 does not"},
        {{"encode", raster, store, "--mode", "lossless", "--strict"},
         2,
         "wavetile: --strict applies to --mode lossy only"},
        {{"encode", raster, store, "--mode", "lossless", "--max-abs-err", "1"},
         2,
         "wavetile: --max-abs-err applies to --mode lossy only"},
        {{"encode", raster, store, "--rel-err", "0"},
         2,
         "wavetile: --rel-err 0 needs --max-abs-err (exact tiles: --mode lossless)"},
        {{"encode", raster, store, "--max-abs-err", "0"}, 2, "wavetile: --max-abs-err 0: must be above 0"},
        {{"encode", raster, store, "--rel-err", "-0.1"}, 2, "wavetile: --rel-err -0.1: must be 0 or above"},
        {{"encode", raster, store, "--max-abs-err", "inf"},
         2,
         "wavetile: --max-abs-err: inf is not a number (see 'wavetile encode --help')"},
        {{"encode", dir / "missing.tif", store}, 1, "wavetile: " + dir / "missing.tif" + ": no such file"},
        {{"encode", text, store},
         1,
         "wavetile: " + text + ": not a raster GDAL can read (`" + text +
             "' not recognized as a supported file format.)"},
        {{"encode", raster, store, "--band", "3"},
         1,
         "wavetile: " + raster + ": band 3 is out of range (the raster has 1 band)"},
        {{"encode", raster, store, "--layer", "rgba"},
         1,
         "wavetile: " + raster + ": an RGBA layer needs 3 or 4 bands (the raster has 1 band)"},
        {{"encode", raster, store, "--layer", "gray"},
         1,
         "wavetile: " + raster +
             ": --layer-type gray needs 8-bit bands (band 1 is Float32; use --layer-type attribute)"},
        {{"decode", dir / "none.wts", out}, 1, "wavetile: " + dir / "none.wts" + ": no such store"},
        {{"decode", store, out}, 1, "wavetile: " + store + ": the store holds 2 layers; name one with --layer (a, b)"},
        {{"decode", store, out, "--layer", "c"}, 1, "wavetile: " + store + ": no layer 'c'"},
        {{"decode", store, out, "--layer", "a", "--window", "30", "0", "20", "5"},
         2,
         "wavetile: " + store + ": --window 30 0 20 5 is not inside layer 'a' (40 x 30)"},
        {{"decode", store, dir / "out.qqq", "--layer", "a"},
         1,
         "wavetile: " + dir / "out.qqq" + ": no GDAL format writes files ending in .qqq (name one with --of)"},
        {{"decode", store, out, "--layer", "a", "--of", "NoSuchFormat"},
         2,
         "wavetile: --of NoSuchFormat: not a GDAL raster format that can be written"},
        {{"info", text}, 1, "wavetile: " + text + ": not a wavetile store (file is not a database)"},
        {{"compare", raster, dir / "missing.tif"}, 1, "wavetile: " + dir / "missing.tif" + ": no such file"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const ToolRun r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, c.exit);
        EXPECT_EQ(r.err, c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
    // None of it touched the store.
    EXPECT_EQ(QueryText(store, "SELECT name FROM wavetile_layers ORDER BY name"), "a|b");
}

TEST_F(BadUsage, AnSqliteFileOfAnotherApplicationIsNotAStore) {
    const std::string other = dir / "other.sqlite";
    // The result is a valid database, so it gets past the check that stops notes.txt with "file is
    // not a database" and has to be told apart by its content.
    ExecSql(other, "CREATE TABLE t (x)");  // creates the file
    const ToolRun r = RunTool({"encode", raster, other});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "wavetile: " + other + ": not a wavetile store (an SQLite database of another application)\n");
}

TEST_F(BadUsage, InfoAndCompareReportWhatTheyMeasure) {
    const ToolRun info = RunTool({"info", store, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("\"name\":\"a\""), std::string::npos);
    EXPECT_EQ(JsonInt(info.out, "tiles"), 1);
    EXPECT_EQ(JsonInt(info.out, "raw_bytes"), 40 * 30 * 4);

    const std::string back = dir / "back.tif", png = dir / "diff.png";
    ASSERT_EQ(RunTool({"decode", store, back, "--layer", "a"}).exitCode, 0);
    const ToolRun cmp = RunTool({"compare", raster, back, "--png", png, "--json"});
    ASSERT_EQ(cmp.exitCode, 0) << cmp.err;
    // A 40 x 30 lossy layer of rel-err 0.01: its quantized record within it.
    EXPECT_NE(cmp.out.find("\"max_abs_err\":"), std::string::npos) << cmp.out;
    EXPECT_LE(JsonNumber(cmp.out, "mean_rel_err"), 0.0105) << cmp.out;
    EXPECT_EQ(JsonInt(cmp.out, "nodes"), 40 * 30);
    const Raster picture = ReadRaster(png);
    // Three panels of the raster enlarged 6 times (to about 256 nodes), 8 apart.
    EXPECT_EQ(picture.width, 3 * 240 + 2 * 8);
    EXPECT_EQ(picture.height, 180);
    EXPECT_EQ(picture.bands, 3);
}

}  // namespace
}  // namespace wavetile::testing
