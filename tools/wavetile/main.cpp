// wavetile: pack rasters into a tile store with the wavelet codec and back.
#include "Cli.hpp"
#include "tools/gdal/WavetileDataset.hpp"

int main(int argc, char** argv) {
    // The tool reads its own stores as sources through the GDAL driver it
    // links: registered here, GDAL does not need the plug-in on its path
    // (a plug-in GDAL finds later leaves this registration in place).
    GDALRegister_WAVETILE();
    return wavetile::cli::RunCommandLine(argc, argv);
}
