// Peak memory of Code: packs one real tile (the shared rasters repeated to
// the tile size, synthetic without them) of each layer type, side 256 and
// 1024, loss-less and lossy, each in a child process of its own, and prints
// the growth of the child's peak resident set during Code beside the sizes
// of the raw tile and of the output buffer. A measurement program, not a
// test: run wavetile_peak_memory from the build folder.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../HardeningTiles.hpp"

namespace {

using namespace wavetile::testing;

// Peak resident set of this process in KiB (VmHWM, which writing 5 to
// /proc/self/clear_refs resets to the current resident set).
long PeakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Runs in the child: prints one table row, exits 0 when Code succeeded.
int Measure(const wavetile::testing::LayerKind& layer, int side, std::uint8_t mode) {
    // Blocks from 64 KiB up are mapped when allocated and unmapped when
    // freed (a fixed threshold, not glibc's growing one), so the work
    // buffers of Code are new pages and not reused heap of the set-up.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);
    auto tile = wavetile::testing::RealTile(layer.type, side, side, 200, 200);
    Codec codec = MakeCodec(MakeParams(layer.type, mode, static_cast<std::uint32_t>(side),
                                       static_cast<std::uint32_t>(side), wavetile::testing::kNoValue, 0.01));
    Dimension2D dim{side, side};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
    std::memset(out.data(), 0, out.size());  // the host's buffer, resident before the call
    malloc_trim(0);
    // The set-up read a whole raster: start the high-water mark afresh.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = PeakKiB();
    std::int32_t packed = 0;
    const int status =
        codec.Code(tile.bytes.data(), static_cast<std::int32_t>(tile.bytes.size()), &dim, out.data(), packed);
    const long after = PeakKiB();
    std::printf("| %-9s | %4d | %-9s | %8.1f | %8.1f | %8.1f | %8.1f |%s\n", layer.name, side,
                mode == 0 ? "loss-less" : "lossy", tile.bytes.size() / 1048576.0, out.size() / 1048576.0,
                (after - before) / 1024.0, packed / 1048576.0, tile.real ? "" : " synthetic");
    return status == 0 ? 0 : 1;
}

}  // namespace

int main() {
    std::printf("| layer     | side | mode      | raw MiB  | buf MiB  | Code MiB | rec MiB  |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    int failures = 0;
    for (const auto& layer : wavetile::testing::AllLayers()) {
        for (int side : {256, 1024}) {
            for (std::uint8_t mode : {0, 1}) {
                const pid_t pid = fork();
                if (pid == 0) {
                    const int rc = Measure(layer, side, mode);
                    std::fflush(stdout);
                    _exit(rc);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
            }
        }
    }
    return failures == 0 ? 0 : 1;
}
