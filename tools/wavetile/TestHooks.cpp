#include "TestHooks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace wavetile::cli {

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
    TestHookPause("tile:" + std::to_string(tilesDone));
}

void TestHookPause(const std::string& point) {
    static const char* const at = std::getenv("WAVETILE_TEST_PAUSE_AT");
    static const char* const fifo = std::getenv("WAVETILE_TEST_PAUSE_FIFO");
    if (!at || !fifo || point != at) return;
    const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace wavetile::cli
