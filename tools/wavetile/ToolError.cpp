#include "ToolError.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "wts/TileStore.hpp"

namespace wavetile::cli {

namespace {

// The tool's words for what the store library's messages mention.
std::string ToolWording(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType:
            return "--layer " + value;
        case wts::Mention::HowToNameBands:
            return " with --bands, e.g. --bands " + value;
        case wts::Mention::HowToNameLayer:
            return " with --layer";
        case wts::Mention::HowToReplace:
            return " (use --overwrite to replace it)";
        case wts::Mention::HowToAcceptFloat32:
            return " (--accept-float32 accepts the conversion)";
    }
    return wts::LibraryWording(mention, value);
}

}  // namespace

ToolError InToolWords(const wts::Error& error) {
    // The subject is empty because the rendered message already begins with the error's own.
    return ToolError("", error.Message(ToolWording),
                     error.kind() == wts::ErrorKind::BadRequest ? kExitUsage : kExitFailed);
}

int ReportFailure(const ToolError& error) {
    std::fprintf(stderr, "wavetile: %s\n", error.what());
    return error.exitStatus();
}

namespace {
extern "C" void OnInterrupt(int) { wts::RequestStop(); }
}  // namespace

void InstallInterruptHandlers() {
    // Zeroed flags mean no SA_RESTART, so a blocking call may return with EINTR.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void CheckInterrupted(const std::string& subject) {
    if (wts::StopRequested()) throw wts::Error(subject, "interrupted");
}

void TestHookAfterTile(std::int64_t tilesDone) {
    // Read once, at the first call; unset gives -1, which no tile count equals.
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
    TestHookPause("tile:" + std::to_string(tilesDone));
}

void TestHookPause(const std::string& point) {
    static const char* const at = std::getenv("WAVETILE_TEST_PAUSE_AT");
    static const char* const fifo = std::getenv("WAVETILE_TEST_PAUSE_FIFO");
    if (!at || !fifo || point != at) return;
    const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte = 0;
    // Only an interrupted read is repeated; a byte, end of file or another error ends the pause.
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace wavetile::cli
