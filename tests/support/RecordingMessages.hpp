#pragma once
// Installs a message handler that records every message shown while it is
// alive, and restores the previous handler afterwards.
#include <string>
#include <vector>

#include "platform/MessageBox.hpp"

namespace wavetile::testing {

class RecordingMessages {
public:
    RecordingMessages() {
        previous_ = platform::SetMessageHandler([this](const std::string& text) { messages_.push_back(text); });
    }
    ~RecordingMessages() { platform::SetMessageHandler(previous_); }
    RecordingMessages(const RecordingMessages&) = delete;
    RecordingMessages& operator=(const RecordingMessages&) = delete;

    const std::vector<std::string>& messages() const { return messages_; }
    void clear() { messages_.clear(); }

private:
    std::vector<std::string> messages_;
    platform::MessageHandler previous_;
};

}  // namespace wavetile::testing
