// What the tool does with files that are not the stores they claim to be:
// SQL a store would run (views over endless queries, triggers on the tables
// it writes), files that are no stores, the store itself as the output of
// its own decode. Each is refused with one line and the store is untouched;
// a run that finds itself in SQLite ends on SIGTERM.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "CliTestSupport.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";

struct Hostile {
    const char* name;
    std::string sql;  // run on a store of one layer 'dem'; empty: `file` below
    std::string reason;
};

const std::vector<Hostile>& Cases() {
    static const std::vector<Hostile> cases = {
        {"EndlessViewForTheLayerTable",
         "DROP TABLE wavetile_tiles; DROP TABLE wavetile_layers; CREATE VIEW wavetile_layers AS " +
             std::string(kEndless),
         "not a wavetile store (its view 'wavetile_layers' is not the one of a store)"},
        {"TriggerThatHangsWrites",
         "CREATE TRIGGER hang BEFORE INSERT ON wavetile_layers BEGIN SELECT count(*) FROM (" + std::string(kEndless) +
             "); END",
         "not a wavetile store (it holds trigger 'hang', which no store has)"},
        {"TriggerDeletingOtherLayersTiles",
         "CREATE TRIGGER spite AFTER INSERT ON wavetile_tiles BEGIN DELETE FROM wavetile_tiles WHERE layer_id <> "
         "NEW.layer_id; END",
         "not a wavetile store (it holds trigger 'spite', which no store has)"},
        {"ViewHandingOutHugeRecords", "CREATE VIEW big AS SELECT zeroblob(200000000) AS record",
         "not a wavetile store (it holds view 'big', which no store has)"},
    };
    return cases;
}

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileStores : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileStores, AreRefusedByEveryCommandAndLeftAlone) {
    const Hostile& h = GetParam();
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, RasterShape{});
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "-q"}).exitCode, 0);
    ExecSql(store, h.sql);
    const std::string before = Bytes(store);
    const std::string expected = "wavetile: " + store + ": " + h.reason + "\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"info", store}, {"decode", store, dir / "out.tif"}, {"encode", in, store, "--name", "other"}}) {
        SCOPED_TRACE(args.front());
        const ToolRun r = RunTool(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, expected);
    }
    EXPECT_TRUE(Bytes(store) == before);
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
}

INSTANTIATE_TEST_SUITE_P(Stores, HostileStores, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileStores, ABandListThatIsNotTheStoredBandsIsRefused) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    RasterShape three;
    three.bands = 3;
    WriteRaster(in, three);
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "-q"}).exitCode, 0);
    const struct {
        const char* name;
        std::string sql, reason;
    } cases[] = {
        // Tens of thousands of bands listed over three stored: every reader set them all up.
        {"longer",
         "UPDATE wavetile_layers SET bands = (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
         "i < 65535) SELECT json_group_array(json_object('description', '', 'color', 'Undefined')) FROM n)",
         "it lists 65535 bands, band 65535 is not stored"},
        {"shorter", "UPDATE wavetile_layers SET bands = '[]'", "it lists 1 band, band 2 is stored too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string edited = dir / (std::string(c.name) + ".wts");
        fs::copy_file(store, edited);
        ExecSql(edited, c.sql, true);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"info", edited}, {"decode", edited, dir / "out.tif"}}) {
            SCOPED_TRACE(args.front());
            const ToolRun r = RunTool(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "wavetile: " + edited + ": layer 'dem': damaged layer entry (" + c.reason + ")\n");
        }
    }
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
}

TEST(HostileStores, ARunInsideSQLiteEndsOnSigterm) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, RasterShape{});
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "-q"}).exitCode, 0);
    ExecSql(store, "DROP TABLE wavetile_tiles; DROP TABLE wavetile_layers; CREATE VIEW wavetile_layers AS " +
                       std::string(kEndless));
    for (const char* command : {"info", "decode"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{command, store};
        if (std::string(command) == "decode") args.push_back(dir / "out.tif");
        // SIGTERM once the run is about to open the store, so that it finds
        // the run in there or after it.
        PausePoint opening(dir / "", "open");
        RunOptions paused;
        paused.env = opening.Env();
        ToolProcess run(args, paused);
        ASSERT_TRUE(opening.Reached(run));
        opening.Release();
        run.Signal(SIGTERM);
        ASSERT_TRUE(run.EndsWithin(5)) << "still running 5 s after SIGTERM";
        const ToolRun r = run.Wait();
        EXPECT_EQ(r.exitCode, 1);
    }
}

TEST(HostileStores, FilesThatAreNoStoresAreRefusedAsInput) {
    TempDir dir;
    const std::string empty = dir / "empty.wts", text = dir / "text.wts";
    std::ofstream(empty).close();
    std::ofstream(text) << "not a store\n";
    const struct {
        std::string path, reason;
    } cases[] = {
        {"/dev/zero", "not a wavetile store (not a regular file)"},
        {text, "not a wavetile store (file is not a database)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"info", c.path}, {"decode", c.path, dir / "out.tif"}}) {
            const ToolRun r = RunTool(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "wavetile: " + c.path + ": " + c.reason + "\n");
        }
    }
    EXPECT_EQ(fs::file_size(empty), 0u);
}

// What an encode killed before it committed its tables leaves: an empty
// file, or an SQLite header with at most the marks it sets with them. Readers
// name it and leave it; the next encode to the path takes it over.
TEST(HostileStores, WhatAnEncodeLeftBeforeItsTablesIsNamedAndTakenOver) {
    TempDir dir;
    const std::string in = dir / "in.tif";
    WriteRaster(in, RasterShape{});
    const std::string emptyFile =
        "an empty file, not a store yet (left by an encode interrupted before it wrote a layer, or one still "
        "starting; an encode to this path takes it over)";
    const std::string emptyDatabase =
        "an empty database, not a store yet (left by an encode interrupted before it wrote a layer; an encode to "
        "this path takes it over)";
    const struct {
        const char* name;
        std::string sql;  // run on a new database; empty: a file of 0 bytes
        std::string reason;
    } cases[] = {
        {"zero.wts", "", emptyFile},
        {"application-id.wts", "PRAGMA application_id = " + std::to_string(wts::kStoreApplicationId), emptyDatabase},
        {"both-marks.wts",
         "PRAGMA application_id = " + std::to_string(wts::kStoreApplicationId) +
             "; PRAGMA user_version = " + std::to_string(wts::kStoreVersion),
         emptyDatabase},
        {"no-marks.wts", "CREATE TABLE t (x); DROP TABLE t", emptyDatabase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = dir / c.name;
        if (c.sql.empty()) {
            std::ofstream(store).close();
        } else {
            ExecSql(store, c.sql);
        }
        const std::string before = Bytes(store);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"info", store}, {"decode", store, dir / "out.tif"}}) {
            const ToolRun r = RunTool(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "wavetile: " + store + ": " + c.reason + "\n");
        }
        EXPECT_TRUE(Bytes(store) == before);
        ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "-q"}).exitCode, 0);
        EXPECT_EQ(QueryText(store, "SELECT name FROM wavetile_layers"), "dem");
        EXPECT_EQ(RunTool({"decode", store, dir / "out.tif", "-q"}).exitCode, 0);
    }
}

TEST(HostileStores, ADecodeIntoItsOwnStoreIsRefused) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts", link = dir / "link.tif";
    WriteRaster(in, RasterShape{});
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "-q"}).exitCode, 0);
    fs::create_hard_link(store, link);
    const std::string before = Bytes(store);
    for (const std::string& out : {store, link}) {
        SCOPED_TRACE(out);
        const ToolRun r = RunTool({"decode", store, out});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "wavetile: " + out + ": is the store being read; name another output\n");
    }
    EXPECT_TRUE(Bytes(store) == before);
}

TEST(HostileStores, StoresOfVersionOneAreReadNotWritten) {
    TempDir dir;
    const std::string store = dir / "gray.wts", in = dir / "in.tif";
    fs::copy_file(fs::path(WAVETILE_SOURCE_DIR) / "tests/data/stores_v1/gray.wts", store);
    WriteRaster(in, RasterShape{});
    const std::string before = Bytes(store);
    const ToolRun info = RunTool({"info", store, "--json"});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(JsonInt(info.out, "tiles"), 15);
    const ToolRun dec = RunTool({"decode", store, dir / "out.tif", "-q"});
    EXPECT_EQ(dec.exitCode, 0) << dec.err;
    const Raster back = ReadRaster(dir / "out.tif"),
                 reference = ReadRaster((fs::path(WAVETILE_SOURCE_DIR) / "tests/data/stores_v1/gray.tif").string());
    EXPECT_TRUE(back.values == reference.values);
    const ToolRun enc = RunTool({"encode", in, store, "--name", "new"});
    EXPECT_EQ(enc.exitCode, 1);
    EXPECT_EQ(enc.err, "wavetile: " + store +
                           ": a store of format version 1 can be read, not written (decode its layers and encode "
                           "them into a new store)\n");
    EXPECT_TRUE(Bytes(store) == before);
}

}  // namespace
}  // namespace wavetile::testing
