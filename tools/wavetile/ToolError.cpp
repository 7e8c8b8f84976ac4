#include "ToolError.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace wavetile::cli {

namespace {

// The tool's words for what the store library's messages mention.
std::string ToolWording(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType: return "--layer " + value;
        case wts::Mention::Band: return "--band";
        case wts::Mention::HowToNameLayer: return " with --layer";
        case wts::Mention::HowToReplace: return " (use --overwrite to replace it)";
        case wts::Mention::HowToAcceptFloat32: return " (--accept-float32 accepts the conversion)";
    }
    return wts::LibraryWording(mention, value);
}

}  // namespace

ToolError InToolWords(const wts::Error& error) {
    return ToolError("", error.Message(ToolWording),
                     error.kind() == wts::ErrorKind::BadRequest ? kExitUsage : kExitFailed);
}

int ReportFailure(const ToolError& error) {
    std::fprintf(stderr, "wavetile: %s\n", error.what());
    return error.exitStatus();
}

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
    if (InterruptFlag().load()) throw wts::Error(subject, "interrupted");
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
