// Packs real rasters tile by tile with the codec (loss-less), unpacks them
// again, checks every tile is exact to the bit and prints one line per raster.
//
//   wavetile_demo [DIR]   rasters of DIR (default ../shared/data), or
//                         generated rasters when there are none
#include <gdal_priv.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "wavetile.hpp"

namespace {

using Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;
using VLSystem::Dimension2D;
using VLSystem::ObjectsEnum;
using Clock = std::chrono::steady_clock;

constexpr int kTile = 256;

struct Layer {
    std::string name;
    ObjectsEnum type;
    int width = 0, height = 0;
    int bytesPerNode = 1;
    float noValue = -10000.0f;
    std::vector<std::uint8_t> pixels;  // row-major, bytesPerNode per node
};

// Sums over the tiles of one layer, sizes in bytes. A tile that fails to code counts in `raw` but
// adds nothing to `packed`, and `exact` once false stays false.
struct Result {
    std::size_t tiles = 0, raw = 0, packed = 0;
    double encodeSeconds = 0, decodeSeconds = 0;
    bool exact = true;
};

const char* TypeName(ObjectsEnum t) {
    switch (t) {
        case ObjectsEnum::Attribute: return "attribute";
        case ObjectsEnum::GrayScale: return "gray";
        case ObjectsEnum::ImageRGBA: return "rgba";
        case ObjectsEnum::SemanticByte: return "semantic";
    }
    return "?";
}

Result PackLayer(const Layer& layer) {
    WaveletCompressorParams p;
    p.CompressionMode = 0;
    p.InitMaxNumTileRow = kTile;
    p.InitMaxNumTileColumn = kTile;
    p.NoValue = layer.noValue;
    p.LayerType = layer.type;
    WaveletCompressor codec(&p);
    codec.SetParameters(&p, static_cast<std::int32_t>(sizeof p));

    Result r;
    std::vector<std::uint8_t> tile, back, record;
    for (int y = 0; y < layer.height; y += kTile) {
        for (int x = 0; x < layer.width; x += kTile) {
            // Tiles at the right and lower edges are cut to what is left. A raster of 600 x 500
            // gives 3 x 2 tiles, the last of them 88 wide and 244 high.
            const int w = std::min(kTile, layer.width - x), h = std::min(kTile, layer.height - y);
            const std::size_t rowBytes = static_cast<std::size_t>(w) * layer.bytesPerNode;
            tile.resize(rowBytes * h);
            for (int row = 0; row < h; ++row) {
                std::memcpy(&tile[row * rowBytes],
                            &layer.pixels[(static_cast<std::size_t>(y + row) * layer.width + x) * layer.bytesPerNode],
                            rowBytes);
            }
            Dimension2D dim{w, h};
            // The codec names the space it needs for a tile of this size before Code writes there;
            // `packed` then receives the length of the record, which Decode is given.
            record.resize(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
            std::int32_t packed = 0;
            auto t0 = Clock::now();
            const int coded = codec.Code(tile.data(), static_cast<std::int32_t>(tile.size()), &dim, record.data(), packed);
            auto t1 = Clock::now();
            // Zeroed for each tile, so that bytes left from the tile before cannot pass for
            // decoded ones.
            back.assign(tile.size(), 0);
            const int decoded = coded == 0 ? codec.Decode(record.data(), packed, &dim, back.data()) : 1;
            auto t2 = Clock::now();
            r.encodeSeconds += std::chrono::duration<double>(t1 - t0).count();
            r.decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
            // Compares bytes, not numbers: a float that came back as another NaN pattern, or as -0
            // for 0, would count as a mismatch.
            r.exact = r.exact && coded == 0 && decoded == 0 && back == tile;
            r.tiles += 1;
            r.raw += tile.size();
            r.packed += coded == 0 ? static_cast<std::size_t>(packed) : 0;
        }
    }
    return r;
}

// Gives one layer, or none when the file cannot be opened or its pixels cannot be read; the caller
// then goes on with the next file. The type of the first band decides how the raster is treated.
std::vector<Layer> ReadRaster(const std::filesystem::path& path) {
    std::vector<Layer> layers;
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.string().c_str(), GA_ReadOnly));
    if (ds == nullptr) return layers;
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize(), bands = ds->GetRasterCount();
    GDALRasterBand* b1 = ds->GetRasterBand(1);
    const std::string name = path.filename().string();
    int hasNoData = 0;
    const double noData = b1->GetNoDataValue(&hasNoData);
    // Anything but bytes becomes a Float32 attribute layer, from the first band alone. Exactness
    // is judged against these floats: doubles and integers of more than 24 bits may be rounded
    // here, before the codec sees them.
    if (b1->GetRasterDataType() != GDT_Byte) {
        Layer l{name, ObjectsEnum::Attribute, w, h, 4, hasNoData ? static_cast<float>(noData) : -10000.0f, {}};
        l.pixels.resize(static_cast<std::size_t>(w) * h * 4);
        if (b1->RasterIO(GF_Read, 0, 0, w, h, l.pixels.data(), w, h, GDT_Float32, 0, 0) == CE_None) layers.push_back(std::move(l));
    } else if (bands >= 3) {
        Layer l{name, ObjectsEnum::ImageRGBA, w, h, 4, 0.0f, {}};
        // Filled with 255 so that a raster of three bands gets an opaque alpha byte, which the
        // read below leaves alone.
        l.pixels.assign(static_cast<std::size_t>(w) * h * 4, 255);
        const int n = std::min(bands, 4);
        int map[4] = {1, 2, 3, 4};
        // Pixel spacing 4, line spacing 4 * w and band spacing 1 interleave the bands: the node at
        // x = 2 of the first row gets bytes 8, 9, 10 and, if there is a fourth band, 11. Bands
        // past the fourth are not read.
        if (ds->RasterIO(GF_Read, 0, 0, w, h, l.pixels.data(), w, h, GDT_Byte, n, map, 4, static_cast<GSpacing>(w) * 4, 1, nullptr) == CE_None) {
            layers.push_back(std::move(l));
        }
    } else {
        // A colour table or a raster attribute table marks the bytes as classes. Rasters of two
        // bands come here too, with their first band only.
        const bool classes = b1->GetColorTable() != nullptr || b1->GetDefaultRAT() != nullptr;
        Layer l{name, classes ? ObjectsEnum::SemanticByte : ObjectsEnum::GrayScale, w, h, 1, 0.0f, {}};
        l.pixels.resize(static_cast<std::size_t>(w) * h);
        if (b1->RasterIO(GF_Read, 0, 0, w, h, l.pixels.data(), w, h, GDT_Byte, 0, 0) == CE_None) layers.push_back(std::move(l));
    }
    GDALClose(ds);
    return layers;
}

std::vector<Layer> GeneratedRasters() {
    Layer dem{"generated-terrain", ObjectsEnum::Attribute, 600, 500, 4, -10000.0f, {}};
    dem.pixels.resize(600 * 500 * 4);
    for (int y = 0; y < 500; ++y) {
        for (int x = 0; x < 600; ++x) {
            float v = 300.0f + 80.0f * std::sin(x * 0.013f) * std::cos(y * 0.021f) + 0.37f * static_cast<float>((x * 7 + y * 13) % 11);
            // A round hole of radius 30 about (300, 250), filled with the layer's noValue.
            if ((x - 300) * (x - 300) + (y - 250) * (y - 250) < 900) v = -10000.0f;
            std::memcpy(&dem.pixels[(static_cast<std::size_t>(y) * 600 + x) * 4], &v, 4);
        }
    }
    Layer gray{"generated-gradient", ObjectsEnum::GrayScale, 512, 512, 1, 0.0f, {}};
    gray.pixels.resize(512 * 512);
    // The gradient reaches 1022 / 4 = 255, and the added 0 .. 6 can take it past a byte, where the
    // cast wraps: the last pixel but one gives 255 + 4 = 259, stored as 3.
    for (int i = 0; i < 512 * 512; ++i) gray.pixels[i] = static_cast<std::uint8_t>(((i % 512) + (i / 512)) / 4 + (i * 31 % 7));
    return {dem, gray};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("usage: wavetile_demo [DIR]\n"
                    "Packs every raster of DIR (default ../shared/data) in 256 x 256 tiles loss-less,\n"
                    "unpacks them, checks they are exact and prints sizes and speeds.\n");
        return 0;
    }
    GDALAllRegister();
    CPLSetErrorHandler(CPLQuietErrorHandler);
    const std::filesystem::path dir = argc > 1 ? argv[1] : "../shared/data";
    std::vector<Layer> layers;
    std::error_code ec;
    // With an error code, a directory that does not exist gives false instead of an exception, and
    // the generated rasters take over.
    if (std::filesystem::is_directory(dir, ec)) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const auto ext = entry.path().extension().string();
            if (ext == ".tif" || ext == ".tiff" || ext == ".png") files.push_back(entry.path());
        }
        // directory_iterator promises no order; sorting keeps the lines in the same order from run
        // to run.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            for (auto& l : ReadRaster(f)) layers.push_back(std::move(l));
        }
        std::printf("Sample rasters from %s\n", dir.string().c_str());
    }
    if (layers.empty()) {
        std::printf("No rasters found in %s: using generated rasters\n", dir.string().c_str());
        layers = GeneratedRasters();
    }
    std::printf("\n%-34s %-9s %5s %11s %11s %6s %8s %8s %s\n", "raster", "layer", "tiles", "raw bytes", "packed",
                "ratio", "enc MB/s", "dec MB/s", "check");
    bool allExact = true;
    for (const auto& l : layers) {
        const Result r = PackLayer(l);
        allExact = allExact && r.exact;
        // A layer with no packed bytes shows a ratio of 0, and the floor of 1e-9 seconds keeps the
        // speeds finite.
        std::printf("%-34s %-9s %5zu %11zu %11zu %6.2f %8.1f %8.1f %s\n", l.name.c_str(), TypeName(l.type), r.tiles,
                    r.raw, r.packed, r.packed ? static_cast<double>(r.raw) / r.packed : 0.0,
                    r.raw / 1e6 / std::max(r.encodeSeconds, 1e-9), r.raw / 1e6 / std::max(r.decodeSeconds, 1e-9),
                    r.exact ? "exact" : "MISMATCH");
    }
    std::printf("\nMode: loss-less, %d x %d tiles. %s\n", kTile, kTile,
                allExact ? "Every tile decoded exactly." : "Some tiles did not decode exactly.");
    return allExact ? 0 : 1;
}
