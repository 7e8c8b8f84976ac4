// Runs of the tool beside each other on one store: writers serialise or fail
// busy, never losing each other's layers (also when both find no store and
// one of them fails), and a decode never mixes two versions of a layer. The
// races are set up with the tool's pause hook (a FIFO the run waits on), and
// run free in bounded loops.
#include <filesystem>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFreeRuns = 8;

RasterShape Shape(int w, int h, bool random = false) {
    RasterShape s;
    s.width = w;
    s.height = h;
    s.random = random;
    return s;
}

std::string Layers(const std::string& store) {
    return QueryText(store, "SELECT name FROM wavetile_layers ORDER BY name");
}

// A run that found layer 'x' in the store failed and left it; the store
// holds the layer the other run wrote, and it decodes.
void ExpectLostToTheOtherRun(const ToolRun& lost, const std::string& store, const TempDir& dir) {
    EXPECT_EQ(lost.exitCode, 1);
    EXPECT_EQ(lost.err, "wavetile: " + store + ": layer 'x' exists already (use --overwrite to replace it); " + store +
                            " is left as it was\n");
    EXPECT_EQ(Layers(store), "x");
    EXPECT_EQ(RunTool({"decode", store, dir / "x.tif", "-q"}).exitCode, 0);
}

// Two encodes started at once into a store neither finds: of two layers
// both are kept; of one layer one run wins and the other leaves the store.
TEST(Concurrency, TwoEncodesIntoANewStoreAtOnceLoseNothing) {
    TempDir dir;
    const std::string in = dir / "in.tif";
    WriteRaster(in, Shape(100, 80));
    for (const bool oneLayer : {false, true}) {
        for (int run = 0; run < kFreeRuns; ++run) {
            SCOPED_TRACE(std::string(oneLayer ? "one layer, run " : "two layers, run ") + std::to_string(run));
            const std::string store = dir / (std::to_string(run) + (oneLayer ? "-one.wts" : "-two.wts"));
            ToolProcess a({"encode", in, store, "--name", "x", "-q"}),
                b({"encode", in, store, "--name", oneLayer ? "x" : "y", "-q"});
            const ToolRun ra = a.Wait(), rb = b.Wait();
            EXPECT_FALSE(fs::exists(store + "-journal"));
            if (oneLayer) {
                EXPECT_EQ((ra.exitCode == 0) + (rb.exitCode == 0), 1) << ra.err << rb.err;
                ExpectLostToTheOtherRun(ra.exitCode == 0 ? rb : ra, store, dir);
                continue;
            }
            EXPECT_EQ(ra.exitCode, 0) << ra.err;
            EXPECT_EQ(rb.exitCode, 0) << rb.err;
            EXPECT_EQ(Layers(store), "x|y");
        }
    }
}

// The run that created the store waits before taking the write lock; the
// other one writes its layer meanwhile. The creator then fails ("exists
// already") and must leave the other's store alone.
TEST(Concurrency, ACreatorThatFailsKeepsWhatAnotherWriterCommitted) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, Shape(100, 80));
    PausePoint beforeLock(dir / "", "lock");
    RunOptions paused;
    paused.env = beforeLock.Env();
    ToolProcess creator({"encode", in, store, "--name", "x", "-q"}, paused);
    ASSERT_TRUE(beforeLock.Reached(creator));
    ASSERT_TRUE(fs::exists(store));  // created, empty, not yet locked
    const ToolRun other = RunTool({"encode", in, store, "--name", "x", "-q"});
    EXPECT_EQ(other.exitCode, 0) << other.err;
    beforeLock.Release();
    ExpectLostToTheOtherRun(creator.Wait(), store, dir);
}

// The creator holds the write lock and fails after a few tiles while another
// writer waits for it (having opened the store: a creator keeps it locked
// from the commit of its empty tables on): the creator removes its store, the
// other one finds the file gone and writes a store of its own.
TEST(Concurrency, AWriterWaitingOnACreatorThatFailsWritesItsOwnStore) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, Shape(100, 80));
    PausePoint creatorWrites(dir / "", "tile:1");
    RunOptions creatorOptions;
    creatorOptions.env = creatorWrites.Env();
    creatorOptions.env["WAVETILE_TEST_INTERRUPT_AFTER_TILES"] = "2";
    ToolProcess creator({"encode", in, store, "--name", "a", "--tile", "32", "-q"}, creatorOptions);
    ASSERT_TRUE(creatorWrites.Reached(creator));
    ToolProcess other({"encode", in, store, "--name", "b", "-q"});
    ASSERT_TRUE(other.HasOpen(store));  // now waiting for the creator's lock
    creatorWrites.Release();
    const ToolRun interrupted = creator.Wait(), written = other.Wait();
    EXPECT_EQ(interrupted.exitCode, 1);
    EXPECT_EQ(interrupted.err, "wavetile: " + in + ": interrupted; no store was written\n");
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.err, "");  // nothing to say of the creator's file: it removed it itself
    EXPECT_EQ(Layers(store), "b");
    EXPECT_EQ(RunTool({"decode", store, dir / "b.tif", "-q"}).exitCode, 0);
}

// 64 x 256 nodes in tiles of 16: with one thread a decode reads 16 strips of
// one tile row each.
struct Versions {
    std::string first, second;  // rasters
    Raster firstDecoded, secondDecoded;
};

Versions TwoVersions(const TempDir& dir, const std::string& store) {
    Versions v{dir / "first.tif", dir / "second.tif", {}, {}};
    WriteRaster(v.first, Shape(64, 256));
    WriteRaster(v.second, Shape(64, 256, true));
    for (const auto& [raster, decoded] : {std::pair{v.first, &v.firstDecoded}, std::pair{v.second, &v.secondDecoded}}) {
        EXPECT_EQ(RunTool({"encode", raster, store, "--name", "dem", "--tile", "16", "--overwrite", "-q"}).exitCode, 0);
        EXPECT_EQ(RunTool({"decode", store, dir / "reference.tif", "-q"}).exitCode, 0);
        *decoded = ReadRaster(dir / "reference.tif");
    }
    return v;
}

TEST(Concurrency, ADecodeDuringAnOverwriteFailsInsteadOfMixingVersions) {
    TempDir dir;
    const std::string store = dir / "s.wts", out = dir / "out.tif";
    const Versions v = TwoVersions(dir, store);
    PausePoint firstStrip(dir / "", "tile:4");
    RunOptions paused;
    paused.env = firstStrip.Env();
    ToolProcess decode({"decode", store, out, "--threads", "1", "-q"}, paused);
    ASSERT_TRUE(firstStrip.Reached(decode));
    const ToolRun overwrite = RunTool({"encode", v.first, store, "--name", "dem", "--tile", "16", "--overwrite", "-q"});
    EXPECT_EQ(overwrite.exitCode, 0) << overwrite.err;
    firstStrip.Release();
    const ToolRun r = decode.Wait();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "wavetile: " + store + ": layer 'dem' was replaced while it was read; read it again\n");
    EXPECT_FALSE(fs::exists(out));
}

TEST(Concurrency, DecodesBesideOverwritesGiveOneVersionOrFail) {
    TempDir dir;
    const std::string store = dir / "s.wts";
    const Versions v = TwoVersions(dir, store);
    int whole = 0;
    for (int run = 0; run < kFreeRuns; ++run) {
        SCOPED_TRACE(run);
        const std::string out = dir / (std::to_string(run) + "-out.tif");
        ToolProcess decode({"decode", store, out, "--threads", "1", "-q"});
        const ToolRun overwrite = RunTool(
            {"encode", run % 2 ? v.second : v.first, store, "--name", "dem", "--tile", "16", "--overwrite", "-q"});
        EXPECT_EQ(overwrite.exitCode, 0) << overwrite.err;
        const ToolRun r = decode.Wait();
        if (r.exitCode != 0) {
            EXPECT_EQ(r.err, "wavetile: " + store + ": layer 'dem' was replaced while it was read; read it again\n");
            continue;
        }
        const Raster got = ReadRaster(out);
        EXPECT_TRUE(got.values == v.firstDecoded.values || got.values == v.secondDecoded.values);
        ++whole;
    }
    std::printf("[ NOTE ] %d of %d decodes beside an overwrite read one whole version, the others failed\n", whole,
                kFreeRuns);
}

TEST(Concurrency, AStoreAnotherProgramWritesIsBusyAndAStopEndsTheWait) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, Shape(100, 80));
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "a", "-q"}).exitCode, 0);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        // --wait keeps the test short; the wait itself is the store library's (tested there).
        ToolProcess info({"info", store, "--wait", "0.2"}),
            encode({"encode", in, store, "--name", "b", "-q", "--wait", "0.2"});
        const ToolRun ri = info.Wait(), re = encode.Wait();
        EXPECT_EQ(ri.exitCode, 1);
        EXPECT_EQ(ri.err, "wavetile: " + store + ": busy: another program is writing it; try again\n");
        EXPECT_EQ(re.exitCode, 1);
        EXPECT_EQ(re.err, "wavetile: " + store + ": busy: another program is writing it; try again\n");
    }
    // SIGTERM ends the wait (the run may also end before its handler is in place).
    ToolProcess waiting({"info", store});
    waiting.Signal(SIGTERM);
    ASSERT_TRUE(waiting.EndsWithin(5)) << "still waiting 5 s after SIGTERM";
    const ToolRun stopped = waiting.Wait();
    if (stopped.signal == 0) {
        EXPECT_EQ(stopped.exitCode, 1);
        EXPECT_EQ(stopped.err, "wavetile: " + store + ": interrupted\n");
    } else {
        EXPECT_EQ(stopped.signal, SIGTERM);
    }
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(Layers(store), "a");
}

// A killed write's hot journal in a folder the reader cannot write to: SQLite
// cannot open the journal (the store or the journal read-only) or cannot
// remove it once rolled back. The reader names the journal rather than
// calling the file no store, and with write access the store is as it was.
TEST(Concurrency, AJournalThatNeedsWriteAccessToRollBackSaysSo) {
    const struct {
        const char* name;
        bool storeWritable, journalWritable;
    } cases[] = {{"both read-only", false, false}, {"journal read-only", true, false}, {"both writable", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string small = dir / "small.tif", big = dir / "big.tif", store = dir / "s.wts";
        const std::string journal = store + "-journal";
        WriteRaster(small, Shape(100, 80));
        WriteRaster(big, Shape(1024, 1024, true));
        ASSERT_EQ(RunTool({"encode", small, store, "--name", "kept", "-q"}).exitCode, 0);
        const ToolRun killed = RunTool({"encode", big, store, "--name", "lost", "--mode", "lossless", "--tile", "64"},
                                       {{"WAVETILE_TEST_KILL_AFTER_TILES", "200"}});
        ASSERT_EQ(killed.signal, SIGKILL);
        ASSERT_TRUE(fs::exists(journal));
        // Readable, not writable: as another user when the tests run as root.
        const bool root = ::geteuid() == 0;
        fs::permissions(dir / "", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        const fs::perms write = root ? fs::perms::others_write : fs::perms::owner_write;
        const auto allow = [&](const std::string& file, bool writable) {
            fs::permissions(file, write, writable ? fs::perm_options::add : fs::perm_options::remove);
        };
        allow(store, c.storeWritable);
        allow(journal, c.journalWritable);
        RunOptions reader;
        if (root) {
            reader.asNobody = true;
        } else {
            fs::permissions(dir / "", fs::perms::owner_write, fs::perm_options::remove);
        }
        const ToolRun r = ToolProcess({"info", store}, reader).Wait();
        fs::permissions(dir / "", fs::perms::owner_write, fs::perm_options::add);
        for (const std::string& file : {store, journal}) {
            if (fs::exists(file)) fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "wavetile: " + store + ": a write to it was killed and left its journal (" + journal +
                             "): rolling it back needs write access to both files and their folder; open the store "
                             "where you can write them, or copy both (keeping their names) into a folder you can "
                             "write to\n");
        EXPECT_EQ(RunTool({"info", store, "-q"}).exitCode, 0);
        EXPECT_EQ(Layers(store), "kept");
        EXPECT_FALSE(fs::exists(journal));
    }
}

}  // namespace
}  // namespace wavetile::testing
