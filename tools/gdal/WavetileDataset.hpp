#pragma once
// The GDAL raster driver of wavetile stores: a dataset per layer (or, for a
// store of several layers, a dataset listing them as subdatasets) whose
// blocks are the layer's tiles. Blocks may be read from several threads at
// once: the store's connection is guarded, every decode runs on a codec of
// its own taken from a pool.
#include <gdal_pam.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wts/LayerModel.hpp"
#include "wts/TileCoder.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::gdal {

class TileReadAhead;

class WavetileDataset final : public GDALPamDataset {
public:
    // The driver's Open: a store path or "WAVETILE:path:layer".
    static GDALDataset* Open(GDALOpenInfo* info);
    // True for the driver's subdataset syntax and for SQLite files carrying
    // the store's application id; a plain SQLite file or a GeoPackage is not ours.
    static int Identify(GDALOpenInfo* info);

    ~WavetileDataset() override;

    CPLErr GetGeoTransform(double* transform) override;
    // gdaladdo: on a store opened for update, rebuilds the layer's overview
    // levels in the store (RebuildOverviews, one transaction; no levels:
    // removes them, as -clean asks); on a store opened read-only, GDAL's
    // external .ovr file.
    CPLErr IBuildOverviews(const char* resampling, int overviews, const int* factors, int bandCount, const int* bands,
                           GDALProgressFunc progress, void* progressData, CSLConstList options) override;
    const OGRSpatialReference* GetSpatialRef() const override;
    // The default domain's RECORD_KINDS and STORED_BYTES need every tile's
    // row: they are read on the first request, not when the store opens.
    char** GetMetadata(const char* domain = "") override;
    const char* GetMetadataItem(const char* name, const char* domain = "") override;

    const wts::LayerInfo& layer() const { return layer_; }
    // The dataset of overview level `level` (1 ..), or null.
    WavetileDataset* Overview(int level) const;
    // The layer's overview levels; none while GDAL builds the external .ovr
    // (gdaladdo -ro), which then takes every level asked for.
    int OverviewCount() const { return buildingExternalOverviews_ ? 0 : static_cast<int>(overviews_.size()); }
    // The decoded tile (row, column) of stored band `band` (LayerInfo::
    // StoredBandOf) at the dataset's level in output values (LayerInfo::
    // ToOutputValues), TileWidth x TileHeight nodes. Safe to call from several
    // threads; a failure is a wts::Error naming the tile.
    std::shared_ptr<const std::vector<std::uint8_t>> DecodedTile(int band, int row, int column);

    // While it lives, the tiles of stored band `band` of a read of the window
    // x, y, width, height on this thread are decoded ahead on the dataset's read threads
    // (NUM_THREADS, GDAL_NUM_THREADS); nothing for one tile, one thread, a
    // write, or while another read-ahead runs.
    class ReadAheadScope {
    public:
        explicit ReadAheadScope(WavetileDataset* ds) : ds_(ds) {}
        ~ReadAheadScope() {
            if (ds_) ds_->EndReadAhead();
        }
        ReadAheadScope(ReadAheadScope&& o) noexcept : ds_(o.ds_) { o.ds_ = nullptr; }
        ReadAheadScope(const ReadAheadScope&) = delete;
        ReadAheadScope& operator=(const ReadAheadScope&) = delete;
        ReadAheadScope& operator=(ReadAheadScope&&) = delete;

    private:
        WavetileDataset* ds_;
    };
    ReadAheadScope ReadAheadFor(int band, GDALRWFlag rw, int x, int y, int width, int height);

    // A read of several tiles at full size with more than one read thread
    // skips the block cache: its tiles are decoded in parallel straight into
    // the caller's buffer (bands of `bands`, 1-based), each into its part.
    bool ReadsDirectly(GDALRWFlag rw, int x, int y, int width, int height, int bufWidth, int bufHeight,
                       const GDALRasterIOExtraArg* extra) const;
    CPLErr ReadDirectly(int x, int y, int width, int height, void* data, GDALDataType bufType, int bandCount,
                        const int* bands, GSpacing pixelSpace, GSpacing lineSpace, GSpacing bandSpace);

protected:
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int bufWidth, int bufHeight,
                     GDALDataType bufType, int bandCount, int* bands, GSpacing pixelSpace, GSpacing lineSpace,
                     GSpacing bandSpace, GDALRasterIOExtraArg* extra) override;

private:
    WavetileDataset() = default;
    // Reads `full` (the layer at full resolution) at `level` (0: itself).
    void SetUpLayer(const wts::LayerInfo& full, int level = 0);
    // The datasets of the layer's overview levels, which read their planes.
    void SetUpOverviews();
    void ListLayers(const std::string& path, const std::vector<wts::LayerInfo>& layers);
    void LoadTileStatistics();
    std::shared_ptr<const std::vector<std::uint8_t>> DecodeTile(int band, int row, int column);
    void EndReadAhead();

    std::unique_ptr<wts::TileStore> store_;
    std::mutex storeMutex_;  // the connection of the layer rows and statistics
    std::string storePath_;
    wts::LayerInfo layer_;    // the layer at this dataset's level, stored band 0
    wts::LayerInfo tileKey_;  // layer_.TileKey(): one for all bands, whatever their number
    OGRSpatialReference srs_;
    bool hasSrs_ = false;
    std::mutex statisticsMutex_;
    bool statisticsLoaded_ = false;

    // Codecs and store connections serve one thread at a time: tiles are
    // read and decoded on idle ones of these pools, made when none is idle.
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<wts::TileCoder>> idleCoders_;
    std::vector<std::unique_ptr<wts::TileStore>> idleStores_;

    // RGBA bands share their tiles: the last few decoded tiles are kept so
    // that reading band 2 after band 1 does not decode again.
    struct CachedTile {
        int band, row, column;
        std::shared_ptr<const std::vector<std::uint8_t>> nodes;
    };
    std::mutex cacheMutex_;
    std::vector<CachedTile> cache_;  // most recent last

    std::vector<std::unique_ptr<WavetileDataset>> overviews_;
    bool buildingExternalOverviews_ = false;
    int readThreads_ = 1;
    // Workers for a read of `tiles` tiles: readThreads_, fewer for small reads.
    int ThreadsFor(std::size_t tiles) const;
    std::mutex readAheadMutex_;
    std::unique_ptr<TileReadAhead> readAhead_;
    std::thread::id readAheadOwner_;
    int readAheadBand_ = 0;
};

class WavetileRasterBand final : public GDALPamRasterBand {
public:
    WavetileRasterBand(WavetileDataset* ds, int band);

    CPLErr IReadBlock(int blockX, int blockY, void* image) override;
    CPLErr IWriteBlock(int blockX, int blockY, void* image) override;
    // The layer's overview levels; without them GDAL's external .ovr, if any.
    int GetOverviewCount() override;
    GDALRasterBand* GetOverview(int index) override;
    CPLErr IRasterIO(GDALRWFlag rw, int x, int y, int width, int height, void* data, int bufWidth, int bufHeight,
                     GDALDataType bufType, GSpacing pixelSpace, GSpacing lineSpace,
                     GDALRasterIOExtraArg* extra) override;
    double GetNoDataValue(int* success) override;
    // The band's scaling as the layer keeps it; without it, GDAL's (.aux.xml).
    double GetScale(int* success) override;
    double GetOffset(int* success) override;
    const char* GetUnitType() override;
    GDALColorInterp GetColorInterpretation() override;
    GDALColorTable* GetColorTable() override;
    GDALRasterAttributeTable* GetDefaultRAT() override;

private:
    std::unique_ptr<GDALColorTable> colorTable_;
    std::unique_ptr<GDALRasterAttributeTable> attributeTable_;
    std::string unit_;  // what GetUnitType last gave
};

// Reports a failure through CPLError: a wts::Error in the driver's words
// (its creation options for what the store library mentions; a bad request
// as CPLE_IllegalArg), anything else with `number`.
void ReportFailure(const std::exception& failure, CPLErrorNum number);

// Writes a raster into a store: GDAL's CreateCopy.
GDALDataset* CreateCopy(const char* path, GDALDataset* source, int strict, char** options, GDALProgressFunc progress,
                        void* progressData);

}  // namespace wavetile::gdal

// Registers the WAVETILE driver with GDAL unless a driver of that name is
// registered already: the plug-in's entry point, which programs that link the
// driver call themselves.
extern "C" __attribute__((visibility("default"))) void GDALRegister_WAVETILE();
