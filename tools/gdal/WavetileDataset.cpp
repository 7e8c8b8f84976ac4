#include "WavetileDataset.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>

#include "TileReadAhead.hpp"
#include "wts/Error.hpp"
#include "wts/LayerReader.hpp"
#include "wts/Overviews.hpp"
#include "wts/RasterSource.hpp"
#include "wts/Summary.hpp"

namespace wavetile::gdal {

namespace {

// kPrefixLength must stay the length of this text: eight letters and the colon make 9. It is
// matched without regard to case, which leaves the length unchanged.
constexpr const char* kPrefix = "WAVETILE:";
constexpr std::size_t kPrefixLength = 9;
// Decoded RGBA tiles kept for the other bands of the same block.
constexpr std::size_t kCachedTiles = 8;

bool IsRegularFile(const std::string& path) {
    VSIStatBufL st;
    return VSIStatL(path.c_str(), &st) == 0 && VSI_ISREG(st.st_mode);
}

// Splits "WAVETILE:STORE:LAYER". Paths and layer names may both hold ':';
// the store is the shortest prefix that names an existing file.
bool SplitSubdatasetName(const std::string& name, std::string& path, std::string& layer) {
    // The caller has already matched the prefix, so substr cannot start past the end. For
    // "WAVETILE:/d/a:b.wts:dem" the first colon gives "/d/a", which is no file, and the second
    // gives "/d/a:b.wts", so the layer is "dem". A name without a second colon, or whose prefixes
    // name no regular file, yields false and leaves path and layer untouched.
    const std::string rest = name.substr(kPrefixLength);
    for (auto pos = rest.find(':'); pos != std::string::npos; pos = rest.find(':', pos + 1)) {
        if (IsRegularFile(rest.substr(0, pos))) {
            path = rest.substr(0, pos);
            layer = rest.substr(pos + 1);
            return true;
        }
    }
    return false;
}

std::string FormatNumber(double v) {
    std::ostringstream o;
    // 17 significant digits are enough for a double to be read back exactly; 0.01 still prints as
    // "0.01", while 0.1 prints as "0.10000000000000001".
    o.precision(17);
    o << v;
    return o.str();
}

// Takes an idle object of a pool (a codec, a store connection) or makes one,
// and returns it to the pool when the work is over, also on failure.
template <class T>
class Lease {
public:
    // The pool and its mutex are held by reference and must outlive the lease. The mutex covers
    // just the pool's vector; the borrowed object itself belongs to one lease at a time.
    Lease(std::mutex& m, std::vector<std::unique_ptr<T>>& idle, const std::function<std::unique_ptr<T>()>& make)
        : mutex_(m), idle_(idle) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                object_ = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        // Made outside the lock, so that opening a store or building a codec does not hold up
        // other threads. If make throws, the constructor has not finished, the destructor does not
        // run, and no null pointer enters the pool. The pool has no upper limit: it grows to the
        // largest number of leases that were alive together.
        if (!object_) object_ = make();
    }
    ~Lease() {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(object_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() { return *object_; }

private:
    std::mutex& mutex_;
    std::vector<std::unique_ptr<T>>& idle_;
    std::unique_ptr<T> object_;
};

// Threads that decode the tiles of one read: the NUM_THREADS open option, else
// GDAL_NUM_THREADS, a number or ALL_CPUS, as GDAL's GeoTIFF driver reads
// them; one when neither is set. A value that is neither is a warning.
int ReadThreads(char** openOptions) {
    const char* value = CSLFetchNameValue(openOptions, "NUM_THREADS");
    if (value == nullptr) value = CPLGetConfigOption("GDAL_NUM_THREADS", nullptr);
    if (value == nullptr) return 1;
    if (EQUAL(value, "ALL_CPUS")) return std::max(1, CPLGetNumCPUs());
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // Text such as "4x", an empty value, 0 and negative numbers end here with a warning, and the
    // read goes on with one thread.
    if (end == value || *end != '\0' || n < 1) {
        CPLError(CE_Warning, CPLE_IllegalArg, "NUM_THREADS=%s: expected a number or ALL_CPUS; reading on one thread",
                 value);
        return 1;
    }
    // Capped before the narrowing cast: 5000 becomes 1024, and so does a number too large for
    // long, for which strtol returns LONG_MAX.
    return static_cast<int>(std::min<long>(n, 1024));
}

// "2,4,8".
std::string FactorList(const std::vector<int>& factors) {
    std::string out;
    for (int f : factors) {
        if (!out.empty()) out.push_back(',');
        out += std::to_string(f);
    }
    return out;
}

}  // namespace

int WavetileDataset::Identify(GDALOpenInfo* info) {
    if (STARTS_WITH_CI(info->pszFilename, kPrefix)) return TRUE;
    // An SQLite header is 100 bytes long; with fewer bytes at hand the application id below could
    // lie outside the buffer.
    if (info->nHeaderBytes < 100 || info->pabyHeader == nullptr) return FALSE;
    // The 16 bytes compared are the 15 visible characters and the terminating zero, which is part
    // of SQLite's file signature.
    if (std::memcmp(info->pabyHeader, "SQLite format 3", 16) != 0) return FALSE;
    const GByte* id = info->pabyHeader + 68;
    // SQLite stores the application id at offset 68 with the high byte first, so it is put
    // together byte by byte, whatever the byte order of the machine.
    const std::uint32_t appId = (static_cast<std::uint32_t>(id[0]) << 24) | (static_cast<std::uint32_t>(id[1]) << 16) |
                                (static_cast<std::uint32_t>(id[2]) << 8) | static_cast<std::uint32_t>(id[3]);
    return appId == wts::kStoreApplicationId ? TRUE : FALSE;
}

GDALDataset* WavetileDataset::Open(GDALOpenInfo* info) {
    if (!Identify(info)) return nullptr;
    const std::string name = info->pszFilename;
    std::string path = name, layerName;
    const bool named = STARTS_WITH_CI(name.c_str(), kPrefix);
    if (named && !SplitSubdatasetName(name, path, layerName)) {
        CPLError(CE_Failure, CPLE_OpenFailed, "%s: expected WAVETILE:STORE:LAYER naming an existing store",
                 name.c_str());
        return nullptr;
    }
    try {
        std::unique_ptr<WavetileDataset> ds(new WavetileDataset());
        ds->storePath_ = path;
        ds->readThreads_ = ReadThreads(info->papszOpenOptions);
        // Opened for update, a store takes overview builds (gdaladdo) only.
        ds->eAccess = info->eAccess;
        // A reader leaves the file as it is, also a store a killed encode left.
        ds->store_ = std::make_unique<wts::TileStore>(
            wts::TileStore::Open(path, false, wts::StoreOptions{.removeAbandoned = false}));
        if (named) {
            ds->SetUpLayer(wts::ChooseLayer(*ds->store_, layerName));
            ds->SetPhysicalFilename(path.c_str());
            ds->SetSubdatasetName(layerName.c_str());
        } else if (const std::vector<wts::LayerInfo> layers = ds->store_->Layers(); layers.size() > 1) {
            ds->ListLayers(path, layers);
        } else {
            ds->SetUpLayer(wts::ChooseLayer(*ds->store_, std::nullopt));  // the only one, or none
        }
        ds->SetDescription(name.c_str());
        ds->TryLoadXML();
        // GDAL's external overviews (gdaladdo -ro): beside the store, one
        // file per layer for a layer named in the subdataset syntax.
        ds->oOvManager.Initialize(ds.get(), named ? (path + "." + layerName).c_str() : path.c_str());
        return ds.release();
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory", name.c_str());
    } catch (const std::exception& e) {
        ReportFailure(e, CPLE_OpenFailed);
    }
    return nullptr;
}

// Flushed here, while the members of this class still exist; the base class destructors run after
// they are gone.
WavetileDataset::~WavetileDataset() { FlushCache(true); }

void WavetileDataset::SetUpLayer(const wts::LayerInfo& full, int level) {
    layer_ = full.Plane(level, 0);
    tileKey_ = layer_.TileKey();
    nRasterXSize = layer_.width;
    nRasterYSize = layer_.height;
    hasSrs_ = wts::LayerSpatialRef(layer_, srs_);
    const int bands = layer_.OutputBands();
    for (int b = 1; b <= bands; ++b) SetBand(b, new WavetileRasterBand(this, b));

    // Set on GDALDataset itself: what the store says is not PAM's to save.
    // The source's metadata first, so that the layer's own items below win.
    // What needs the tiles' rows follows when asked (LoadTileStatistics).
    for (const auto& [key, value] : layer_.metadata) GDALDataset::SetMetadataItem(key.c_str(), value.c_str());
    const std::pair<const char*, std::string> items[] = {
        {"LAYER_NAME", layer_.name},
        {"LAYER_TYPE", wts::KindName(layer_.kind)},
        {"MODE", layer_.lossy ? "LOSSY" : "LOSSLESS"},
        {"REL_ERR", layer_.lossy ? FormatNumber(layer_.relErr) : std::string()},
        {"MAX_Z_ERROR", layer_.lossy && layer_.maxAbsErr > 0 ? FormatNumber(layer_.maxAbsErr) : std::string()},
        {"STRICT", layer_.lossy ? (layer_.strict ? "YES" : "NO") : std::string()},
        {"TILE_SIZE", std::to_string(layer_.tileSize)},
        {"TILES",
         std::to_string(static_cast<std::int64_t>(layer_.TileRows()) * layer_.TileColumns() * layer_.StoredBands())},
        {"SOURCE", layer_.source},
        {"SOURCE_TYPE", layer_.sourceType},
        {"ALPHA", layer_.kind == wts::LayerKind::Rgba ? wts::AlphaName(layer_.alpha) : std::string()},
        {"MEASURED", layer_.measured},
    };
    for (const auto& [key, value] : items) {
        if (!value.empty()) GDALDataset::SetMetadataItem(key, value.c_str());
    }
    GDALDataset::SetMetadataItem("COMPRESSION", "WAVETILE", "IMAGE_STRUCTURE");
    if (bands > 1) {
        GDALDataset::SetMetadataItem("INTERLEAVE", layer_.kind == wts::LayerKind::Rgba ? "PIXEL" : "BAND",
                                     "IMAGE_STRUCTURE");
    }
    if (!layer_.overviewFactors.empty()) {
        GDALDataset::SetMetadataItem("OVERVIEW_FACTORS", FactorList(layer_.overviewFactors).c_str());
    }
    SetUpOverviews();
}

void WavetileDataset::SetUpOverviews() {
    overviews_.clear();
    if (layer_.level != 0) return;
    for (int k = 1; k < layer_.Levels(); ++k) {
        std::unique_ptr<WavetileDataset> ov(new WavetileDataset());
        ov->storePath_ = storePath_;
        ov->readThreads_ = readThreads_;
        ov->SetUpLayer(layer_, k);
        overviews_.push_back(std::move(ov));
    }
}

WavetileDataset* WavetileDataset::Overview(int level) const {
    return level >= 1 && level <= OverviewCount() ? overviews_[static_cast<std::size_t>(level - 1)].get() : nullptr;
}

CPLErr WavetileDataset::IBuildOverviews(const char* resampling, int overviews, const int* factors, int bandCount,
                                        const int* bands, GDALProgressFunc progress, void* progressData,
                                        CSLConstList options) {
    if (eAccess != GA_Update) {
        // GDAL's builder takes the levels a band has for the .ovr's own and
        // would write into the store's.
        buildingExternalOverviews_ = true;
        const CPLErr built = GDALPamDataset::IBuildOverviews(resampling, overviews, factors, bandCount, bands, progress,
                                                             progressData, options);
        buildingExternalOverviews_ = false;
        return built;
    }
    if (layer_.name.empty()) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s: the store holds several layers; build the overviews of one "
                 "(WAVETILE:STORE:LAYER)",
                 GetDescription());
        return CE_Failure;
    }
    if (bandCount != GetRasterCount()) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s: the overview levels of a layer hold all its bands; build them for all %d bands", GetDescription(),
                 GetRasterCount());
        return CE_Failure;
    }
    const std::optional<wts::Resampling> how = wts::ResamplingFromName(resampling ? resampling : "NEAREST");
    if (!how) {
        CPLError(CE_Failure, CPLE_NotSupported,
                 "%s: resampling %s: overview levels of a store are built with AVERAGE, NEAREST or MODE",
                 GetDescription(), resampling);
        return CE_Failure;
    }
    std::vector<int> wanted(factors, factors + overviews);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    GDALProgressFunc report = progress ? progress : GDALDummyProgress;
    try {
        FlushCache(false);
        wts::LayerInfo rebuilt =
            wts::RebuildOverviews(storePath_, layer_.name, wanted, *how, readThreads_, [&](double done) {
                if (!report(done, "", progressData)) throw wts::Error(storePath_, "interrupted");
            });
        report(1.0, "", progressData);
        // The layer row changed (its factors and check): read it as it is now.
        layer_ = std::move(rebuilt);
        tileKey_ = layer_.TileKey();
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            cache_.clear();
        }
        const std::string list = FactorList(layer_.overviewFactors);
        GDALDataset::SetMetadataItem("OVERVIEW_FACTORS", list.empty() ? nullptr : list.c_str());
        GDALDataset::SetMetadataItem("MEASURED", layer_.measured.c_str());  // with its count of builds
        SetUpOverviews();
        return CE_None;
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory building overviews", GetDescription());
    } catch (const std::exception& e) {
        ReportFailure(e, CPLE_AppDefined);
    }
    return CE_Failure;
}

void WavetileDataset::LoadTileStatistics() {
    std::lock_guard<std::mutex> once(statisticsMutex_);
    if (statisticsLoaded_ || !store_ || layer_.name.empty()) return;
    statisticsLoaded_ = true;
    try {
        wts::LayerStats stats;
        {
            std::lock_guard<std::mutex> lock(storeMutex_);
            stats = store_->Stats(layer_);
        }
        std::string kinds;
        for (const auto& [name, n] : wts::ReportedRecordKinds(stats)) {
            if (n == 0) continue;
            if (!kinds.empty()) kinds += ",";
            kinds += std::string(name) + ":" + std::to_string(n);
        }
        if (!kinds.empty()) GDALDataset::SetMetadataItem("RECORD_KINDS", kinds.c_str());
        GDALDataset::SetMetadataItem("STORED_BYTES", std::to_string(stats.storedBytes).c_str());
    } catch (const std::exception& e) {
        ReportFailure(e, CPLE_AppDefined);
    }
}

char** WavetileDataset::GetMetadata(const char* domain) {
    // GDAL treats a null domain and an empty one alike as the default domain, the one that holds
    // the two statistics items.
    if (domain == nullptr || *domain == '\0') LoadTileStatistics();
    return GDALPamDataset::GetMetadata(domain);
}

const char* WavetileDataset::GetMetadataItem(const char* name, const char* domain) {
    // Just the two items that depend on the tiles' rows start the load, so asking for another one,
    // such as TILE_SIZE, does not cost a pass over the statistics.
    if ((domain == nullptr || *domain == '\0') && name != nullptr &&
        (EQUAL(name, "RECORD_KINDS") || EQUAL(name, "STORED_BYTES"))) {
        LoadTileStatistics();
    }
    return GDALPamDataset::GetMetadataItem(name, domain);
}

void WavetileDataset::ListLayers(const std::string& path, const std::vector<wts::LayerInfo>& layers) {
    nRasterXSize = 0;  // no raster of its own, only the list
    nRasterYSize = 0;
    int n = 0;
    for (const wts::LayerInfo& l : layers) {
        ++n;
        // GDAL numbers subdatasets from 1: SUBDATASET_1_NAME, SUBDATASET_1_DESC and so on. The
        // name has the form that SplitSubdatasetName takes apart, so it can be passed straight
        // back to Open.
        const std::string key = "SUBDATASET_" + std::to_string(n);
        const std::string sdName = kPrefix + path + ":" + l.name;
        const std::string desc = wts::LayerLabel(l.name) + ": " + std::to_string(l.width) + " x " +
                                 std::to_string(l.height) + ", " + wts::KindName(l.kind) + ", " +
                                 (l.lossy ? "lossy" : "lossless");
        GDALDataset::SetMetadataItem((key + "_NAME").c_str(), sdName.c_str(), "SUBDATASETS");
        GDALDataset::SetMetadataItem((key + "_DESC").c_str(), desc.c_str(), "SUBDATASETS");
    }
}

CPLErr WavetileDataset::GetGeoTransform(double* transform) {
    // The store's own geotransform wins; one from the PAM side file counts when the layer has
    // none. GetSpatialRef follows the same order.
    if (!layer_.geoTransform) return GDALPamDataset::GetGeoTransform(transform);
    std::copy(layer_.geoTransform->begin(), layer_.geoTransform->end(), transform);
    return CE_None;
}

const OGRSpatialReference* WavetileDataset::GetSpatialRef() const {
    return hasSrs_ ? &srs_ : GDALPamDataset::GetSpatialRef();
}

std::shared_ptr<const std::vector<std::uint8_t>> WavetileDataset::DecodedTile(int band, int row, int column) {
    if (row < 0 || column < 0 || row >= layer_.TileRows() || column >= layer_.TileColumns()) {
        throw wts::Error(storePath_ + ": " + wts::LayerLabel(layer_.name) + " " + wts::TileLabel(row, column),
                         "outside the layer", wts::ErrorKind::BadRequest);
    }
    const bool shared = layer_.kind == wts::LayerKind::Rgba && GetRasterCount() > 1;
    if (shared) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (const CachedTile& c : cache_) {
            if (c.band == band && c.row == row && c.column == column) return c.nodes;
        }
    }
    TileReadAhead* ahead = nullptr;
    {
        std::lock_guard<std::mutex> lock(readAheadMutex_);
        if (readAhead_ && readAheadOwner_ == std::this_thread::get_id() && readAheadBand_ == band &&
            readAhead_->Covers(row, column)) {
            ahead = readAhead_.get();
        }
    }
    auto nodes = ahead ? ahead->Take(row, column) : DecodeTile(band, row, column);
    if (shared) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (cache_.size() >= kCachedTiles) cache_.erase(cache_.begin());
        cache_.push_back({band, row, column, nodes});
    }
    return nodes;
}

std::shared_ptr<const std::vector<std::uint8_t>> WavetileDataset::DecodeTile(int band, int row, int column) {
    std::optional<wts::StoredTile> tile;
    {
        Lease<wts::TileStore> store(poolMutex_, idleStores_, [this] {
            return std::make_unique<wts::TileStore>(
                wts::TileStore::Open(storePath_, false, wts::StoreOptions{.removeAbandoned = false}));
        });
        wts::LayerInfo plane = tileKey_;
        plane.band = band;
        tile = (*store).ReadTile(plane, row, column);
    }
    if (!tile) {
        throw wts::Error(storePath_ + ": " + wts::LayerLabel(layer_.name) + " " + wts::TileLabel(row, column),
                         "missing from the store", wts::ErrorKind::BadData);
    }
    const int w = layer_.TileWidth(column), h = layer_.TileHeight(row);
    auto nodes = std::make_shared<std::vector<std::uint8_t>>();
    {
        Lease<wts::TileCoder> coder(poolMutex_, idleCoders_,
                                    [this] { return std::make_unique<wts::TileCoder>(layer_); });
        try {
            (*coder).Unpack(*tile, w, h, *nodes);
        } catch (const wts::TileError& e) {
            throw e.About(storePath_);
        }
    }
    layer_.ToOutputValues(nodes->data(), static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    return nodes;
}

int WavetileDataset::ThreadsFor(std::size_t tiles) const {
    // A worker sets up a codec and a store connection of its own, which costs
    // more than unpacking a tile or two: small reads (a thumbnail of an
    // overview level) take fewer workers.
    constexpr std::size_t kTilesPerWorker = 4;
    return static_cast<int>(
        std::clamp<std::size_t>(tiles / kTilesPerWorker, 1, static_cast<std::size_t>(readThreads_)));
}

WavetileDataset::ReadAheadScope WavetileDataset::ReadAheadFor(int band, GDALRWFlag rw, int x, int y, int width,
                                                              int height) {
    if (rw != GF_Read || readThreads_ < 2 || width < 1 || height < 1) return ReadAheadScope(nullptr);
    const int ts = layer_.tileSize;
    const int row0 = y / ts, row1 = std::min((y + height - 1) / ts, layer_.TileRows() - 1);
    const int col0 = x / ts, col1 = std::min((x + width - 1) / ts, layer_.TileColumns() - 1);
    const int workers =
        ThreadsFor(static_cast<std::size_t>(row1 - row0 + 1) * static_cast<std::size_t>(col1 - col0 + 1));
    if (workers < 2) return ReadAheadScope(nullptr);
    std::lock_guard<std::mutex> lock(readAheadMutex_);
    if (readAhead_) return ReadAheadScope(nullptr);  // another read has it, or an enclosing one of this thread
    // Bounded memory: a few rows of tiles ahead, within a budget of decoded tiles.
    constexpr std::size_t kBudget = std::size_t{256} << 20;
    const std::size_t tileBytes = static_cast<std::size_t>(ts) * static_cast<std::size_t>(ts) *
                                  static_cast<std::size_t>(wts::BytesPerNode(layer_.kind));
    const auto threads = static_cast<std::size_t>(workers);
    const std::size_t lookahead =
        std::max(2 * threads, std::min(2 * static_cast<std::size_t>(col1 - col0 + 1) + threads, kBudget / tileBytes));
    readAhead_ = std::make_unique<TileReadAhead>(workers, row0, row1, col0, col1, lookahead,
                                                 [this, band](int r, int c) { return DecodeTile(band, r, c); });
    readAheadOwner_ = std::this_thread::get_id();
    readAheadBand_ = band;
    return ReadAheadScope(this);
}

void WavetileDataset::EndReadAhead() {
    std::unique_ptr<TileReadAhead> ended;
    {
        std::lock_guard<std::mutex> lock(readAheadMutex_);
        // Moved out under the lock, so readAhead_ is null at once and another read may start its
        // own while this one winds down.
        ended = std::move(readAhead_);
        readAheadOwner_ = std::thread::id();
    }
    // Joined outside the lock: its workers' decodes may still be running.
}

bool WavetileDataset::ReadsDirectly(GDALRWFlag rw, int x, int y, int width, int height, int bufWidth, int bufHeight,
                                    const GDALRasterIOExtraArg* extra) const {
    // Differing window and buffer sizes mean resampling, which the direct path does not do. Writes
    // and single-threaded reads also stay with GDAL's block path.
    if (rw != GF_Read || readThreads_ < 2 || width != bufWidth || height != bufHeight) return false;
    // A fractional window, such as an offset of 10.5, also asks for resampling even when the
    // whole-number sizes agree.
    if (extra && extra->bFloatingPointWindowValidity &&
        (extra->dfXOff != x || extra->dfYOff != y || extra->dfXSize != width || extra->dfYSize != height)) {
        return false;
    }
    const int ts = layer_.tileSize;
    // True when the window spans at least two tile columns or rows; a single tile gains nothing
    // from several threads and is better kept in the block cache.
    return (x + width - 1) / ts != x / ts || (y + height - 1) / ts != y / ts;
}

CPLErr WavetileDataset::ReadDirectly(int x, int y, int width, int height, void* data, GDALDataType bufType,
                                     int bandCount, const int* bands, GSpacing pixelSpace, GSpacing lineSpace,
                                     GSpacing bandSpace) {
    const int ts = layer_.tileSize;
    const int row0 = y / ts, row1 = (y + height - 1) / ts, col0 = x / ts, col1 = (x + width - 1) / ts;
    const auto columns = static_cast<std::size_t>(col1 - col0 + 1);
    const std::size_t count = static_cast<std::size_t>(row1 - row0 + 1) * columns;
    const GDALDataType bandType = wts::LayerDataType(layer_);
    const int bandTypeBytes = GDALGetDataTypeSizeBytes(bandType);
    const auto nodeBytes = static_cast<std::size_t>(wts::BytesPerNode(layer_.kind));
    const int workers = ThreadsFor(count);
    std::vector<std::vector<std::uint8_t>> converted(static_cast<std::size_t>(workers));
    auto* out = static_cast<std::uint8_t*>(data);
    try {
        wts::RunParallel(workers, count, [&](int worker, std::size_t i) {
            const int row = row0 + static_cast<int>(i / columns), column = col0 + static_cast<int>(i % columns);
            // RGBA bands share one stored band: its tile is decoded once for all of them.
            std::shared_ptr<const std::vector<std::uint8_t>> nodes;
            if (layer_.kind == wts::LayerKind::Rgba) nodes = DecodeTile(0, row, column);
            const int w = layer_.TileWidth(column), h = layer_.TileHeight(row);
            const int tx = column * ts, ty = row * ts;
            const int xa = std::max(x, tx), xb = std::min(x + width, tx + w);
            const int ya = std::max(y, ty), yb = std::min(y + height, ty + h);
            const auto n = static_cast<std::size_t>(xb - xa);
            auto& row_ = converted[static_cast<std::size_t>(worker)];
            for (int b = 0; b < bandCount; ++b) {
                if (layer_.kind != wts::LayerKind::Rgba) nodes = DecodeTile(layer_.StoredBandOf(bands[b]), row, column);
                for (int yy = ya; yy < yb; ++yy) {
                    const std::uint8_t* src =
                        nodes->data() + (static_cast<std::size_t>(yy - ty) * static_cast<std::size_t>(w) +
                                         static_cast<std::size_t>(xa - tx)) *
                                            nodeBytes;
                    std::uint8_t* dst = out + (yy - y) * lineSpace + (xa - x) * pixelSpace + b * bandSpace;
                    const auto dstStride = static_cast<int>(pixelSpace);
                    if (layer_.kind == wts::LayerKind::Rgba) {
                        GDALCopyWords64(src + (bands[b] - 1), GDT_Byte, 4, dst, bufType, dstStride,
                                        static_cast<GPtrDiff_t>(n));
                    } else if (layer_.kind != wts::LayerKind::Attribute || bandType == GDT_Float32) {
                        GDALCopyWords64(src, bandType, static_cast<int>(nodeBytes), dst, bufType, dstStride,
                                        static_cast<GPtrDiff_t>(n));
                    } else {
                        // The band's own type first (rounded, clamped), as a block read gives it.
                        row_.resize(n * static_cast<std::size_t>(bandTypeBytes));
                        wts::ConvertNodes(layer_, src, n, bandType, row_.data());
                        GDALCopyWords64(row_.data(), bandType, bandTypeBytes, dst, bufType, dstStride,
                                        static_cast<GPtrDiff_t>(n));
                    }
                }
            }
        });
        return CE_None;
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory decoding tiles", GetDescription());
    } catch (const std::exception& e) {
        ReportFailure(e, CPLE_AppDefined);
    }
    return CE_Failure;
}

CPLErr WavetileDataset::IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int bufWidth,
                                  int bufHeight, GDALDataType bufType, int bandCount, int* bands, GSpacing pixelSpace,
                                  GSpacing lineSpace, GSpacing bandSpace, GDALRasterIOExtraArg* extra) {
    if (ReadsDirectly(rw, x, y, width, height, bufWidth, bufHeight, extra)) {
        return ReadDirectly(x, y, width, height, data, bufType, bandCount, bands, pixelSpace, lineSpace, bandSpace);
    }
    // Reduced or enlarged requests go band by band, and each band reads ahead on its own.
    return GDALPamDataset::IRasterIO(rw, x, y, width, height, data, bufWidth, bufHeight, bufType, bandCount, bands,
                                     pixelSpace, lineSpace, bandSpace, extra);
}

// ---------------------------------------------------------------------------

WavetileRasterBand::WavetileRasterBand(WavetileDataset* ds, int band) {
    const wts::LayerInfo& l = ds->layer();
    poDS = ds;
    nBand = band;
    eDataType = wts::LayerDataType(l);
    // One block is one tile; a layer narrower than a tile has one tile of its width.
    nBlockXSize = std::min(l.tileSize, l.width);
    nBlockYSize = std::min(l.tileSize, l.height);
    const std::string description = l.BandDescription(band);
    if (!description.empty()) GDALMajorObject::SetDescription(description.c_str());
    for (const auto& [key, value] : l.BandMetadataOf(band)) {
        GDALMajorObject::SetMetadataItem(key.c_str(), value.c_str());
    }
    if (band == 1) colorTable_ = wts::LayerColorTable(l);
    if (band == 1) attributeTable_ = wts::LayerAttributeTable(l);
}

CPLErr WavetileRasterBand::IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int bufWidth,
                                     int bufHeight, GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                                     GDALRasterIOExtraArg* extra) {
    auto* ds = static_cast<WavetileDataset*>(poDS);
    if (ds->ReadsDirectly(rw, x, y, width, height, bufWidth, bufHeight, extra)) {
        return ds->ReadDirectly(x, y, width, height, data, bufType, 1, &nBand, pixelSpace, lineSpace, 0);
    }
    const auto scope = ds->ReadAheadFor(ds->layer().StoredBandOf(nBand), rw, x, y, width, height);
    return GDALPamRasterBand::IRasterIO(rw, x, y, width, height, data, bufWidth, bufHeight, bufType, pixelSpace,
                                        lineSpace, extra);
}

CPLErr WavetileRasterBand::IReadBlock(int blockX, int blockY, void* image) {
    auto* ds = static_cast<WavetileDataset*>(poDS);
    const wts::LayerInfo& l = ds->layer();
    try {
        const auto nodes = ds->DecodedTile(l.StoredBandOf(nBand), blockY, blockX);
        const int w = l.TileWidth(blockX), h = l.TileHeight(blockY);
        const std::size_t nodeBytes = static_cast<std::size_t>(wts::BytesPerNode(l.kind));
        const std::size_t blockRow =
            static_cast<std::size_t>(nBlockXSize) * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(eDataType));
        auto* out = static_cast<std::uint8_t*>(image);
        std::memset(out, 0, blockRow * static_cast<std::size_t>(nBlockYSize));
        for (int y = 0; y < h; ++y) {
            std::uint8_t* dst = out + static_cast<std::size_t>(y) * blockRow;
            const std::size_t first = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            if (l.kind == wts::LayerKind::Rgba) {
                const std::uint8_t* src = nodes->data() + first * 4 + static_cast<std::size_t>(nBand - 1);
                for (int x = 0; x < w; ++x) dst[x] = src[4 * static_cast<std::size_t>(x)];
            } else {
                wts::ConvertNodes(l, nodes->data() + first * nodeBytes, static_cast<std::size_t>(w), eDataType, dst);
            }
        }
        return CE_None;
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "%s: out of memory decoding a tile", ds->GetDescription());
    } catch (const std::exception& e) {
        ReportFailure(e, CPLE_AppDefined);
    }
    return CE_Failure;
}

CPLErr WavetileRasterBand::IWriteBlock(int, int, void*) {
    CPLError(CE_Failure, CPLE_NotSupported,
             "%s: wavetile stores take no block writes; write them with CreateCopy (gdal_translate -of WAVETILE); "
             "gdaladdo builds their overviews",
             poDS->GetDescription());
    return CE_Failure;
}

int WavetileRasterBand::GetOverviewCount() {
    auto* ds = static_cast<WavetileDataset*>(poDS);
    if (ds->OverviewCount() > 0) return ds->OverviewCount();
    return GDALPamRasterBand::GetOverviewCount();
}

GDALRasterBand* WavetileRasterBand::GetOverview(int index) {
    auto* ds = static_cast<WavetileDataset*>(poDS);
    if (ds->OverviewCount() > 0) {
        WavetileDataset* ov = ds->Overview(index + 1);
        return ov ? ov->GetRasterBand(nBand) : nullptr;
    }
    return GDALPamRasterBand::GetOverview(index);
}

double WavetileRasterBand::GetNoDataValue(int* success) {
    const wts::LayerInfo& l = static_cast<WavetileDataset*>(poDS)->layer();
    // Band 4 of an Rgba layer does not take the layer's nodata value and asks PAM instead. GDAL
    // lets callers pass a null success pointer.
    if (l.nodata && !(l.kind == wts::LayerKind::Rgba && nBand == 4)) {
        if (success) *success = TRUE;
        return *l.nodata;
    }
    return GDALPamRasterBand::GetNoDataValue(success);
}

double WavetileRasterBand::GetScale(int* success) {
    const auto scale = static_cast<WavetileDataset*>(poDS)->layer().BandScalingOf(nBand).scale;
    if (!scale) return GDALPamRasterBand::GetScale(success);
    if (success) *success = TRUE;
    return *scale;
}

double WavetileRasterBand::GetOffset(int* success) {
    const auto offset = static_cast<WavetileDataset*>(poDS)->layer().BandScalingOf(nBand).offset;
    if (!offset) return GDALPamRasterBand::GetOffset(success);
    if (success) *success = TRUE;
    return *offset;
}

const char* WavetileRasterBand::GetUnitType() {
    const std::string& unit = static_cast<WavetileDataset*>(poDS)->layer().BandScalingOf(nBand).unit;
    if (unit.empty()) return GDALPamRasterBand::GetUnitType();
    unit_ = unit;
    return unit_.c_str();
}

GDALColorInterp WavetileRasterBand::GetColorInterpretation() {
    return wts::LayerColorInterp(static_cast<WavetileDataset*>(poDS)->layer(), nBand);
}

// The band keeps ownership of the table; null means that it has none.
GDALColorTable* WavetileRasterBand::GetColorTable() { return colorTable_.get(); }

GDALRasterAttributeTable* WavetileRasterBand::GetDefaultRAT() {
    return attributeTable_ ? attributeTable_.get() : GDALPamRasterBand::GetDefaultRAT();
}

}  // namespace wavetile::gdal
