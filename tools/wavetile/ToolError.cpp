#include "ToolError.hpp"

#include <csignal>
#include <cstdlib>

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

void TestHookAfterTile(std::int64_t tilesDone) {
    static const std::int64_t killAfter = [] {
        const char* v = std::getenv("WAVETILE_TEST_KILL_AFTER_TILES");
        return v ? std::atoll(v) : -1;
    }();
    static const std::int64_t interruptAfter = [] {
        const char* v = std::getenv("WAVETILE_TEST_INTERRUPT_AFTER_TILES");
        return v ? std::atoll(v) : -1;
    }();
    if (tilesDone == killAfter) std::raise(SIGKILL);
    if (tilesDone == interruptAfter) std::raise(SIGINT);
}

}  // namespace wavetile::cli
