#pragma once
// Stand-in for the platform's modal message box. The library never prints on
// its own: every message goes to a handler the host installs. Without one, a
// message becomes one line on standard error.
#include <functional>
#include <string>

namespace wavetile::platform {

using MessageHandler = std::function<void(const std::string& text)>;

// Installs `handler` for all later messages and returns the one it replaces.
// An empty handler restores the default (one line on standard error).
MessageHandler SetMessageHandler(MessageHandler handler);

// Shows `text` modally: returns when the handler returns.
void ShowModalMessage(const std::string& text);

}  // namespace wavetile::platform
