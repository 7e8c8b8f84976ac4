#include "ToolError.hpp"

#include <csignal>

namespace wavetile::cli {

std::atomic<bool>& InterruptFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {
extern "C" void OnInterrupt(int) { InterruptFlag().store(true); }
}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void CheckInterrupted(const std::string& subject) {
    if (InterruptFlag().load()) throw ToolError(subject, "interrupted");
}

std::string LayerLabel(const std::string& name) { return "layer '" + name + "'"; }

std::string TileLabel(int row, int column) {
    return "tile (row " + std::to_string(row) + ", column " + std::to_string(column) + ")";
}

}  // namespace wavetile::cli
