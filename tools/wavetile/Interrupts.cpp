#include "Interrupts.hpp"

#include <csignal>

#include "wts/Error.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::cli {

namespace {
extern "C" void OnInterrupt(int) { wts::RequestStop(); }
}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void CheckInterrupted(const std::string& subject) {
    if (wts::StopRequested()) throw wts::Error(subject, "interrupted");
}

}  // namespace wavetile::cli
