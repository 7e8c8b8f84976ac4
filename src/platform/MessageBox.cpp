#include "platform/MessageBox.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace wavetile::platform {

namespace {

std::mutex& HandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

MessageHandler& CurrentHandler() {
    static MessageHandler handler;
    return handler;
}

void WriteToStandardError(const std::string& text) { std::fprintf(stderr, "wavetile: %s\n", text.c_str()); }

}  // namespace

MessageHandler SetMessageHandler(MessageHandler handler) {
    std::lock_guard lock(HandlerMutex());
    return std::exchange(CurrentHandler(), std::move(handler));
}

void ShowModalMessage(const std::string& text) {
    MessageHandler handler;
    {
        std::lock_guard lock(HandlerMutex());
        // Copied so that the handler runs without the lock: it may call SetMessageHandler itself,
        // which would otherwise deadlock on the mutex.
        handler = CurrentHandler();
    }
    if (handler) {
        handler(text);
    } else {
        WriteToStandardError(text);
    }
}

}  // namespace wavetile::platform
