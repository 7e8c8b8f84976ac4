// wavetile: pack rasters into a tile store with the wavelet codec and back.
#include "Cli.hpp"

int main(int argc, char** argv) { return wavetile::cli::RunCommandLine(argc, argv); }
