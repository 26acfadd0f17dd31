// The message log: the last seventeen messages, shown joined in order.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qz {

class MessageLog {
  public:
    static constexpr int kSlots = 17;

    // Adds one message (it brings its own line ends). From the eighteenth message on the oldest
    // is dropped.
    void AddMessage(std::string_view text);

    // The seventeen slots joined in slot order, nothing between them.
    std::string Text() const;
    const std::array<std::string, kSlots>& LogLines() const { return lines_; }
    int Count() const { return count_; }

    // Called after every AddMessage with the message just added: the window refreshes and
    // scrolls its view, the command-line tool prints the message.
    const std::function<void(std::string_view)>& OnMessage() const { return onMessage_; }
    void SetOnMessage(std::function<void(std::string_view)> onMessage) {
        onMessage_ = std::move(onMessage);
    }

  private:
    std::array<std::string, kSlots> lines_{};
    int count_ = 0;
    std::function<void(std::string_view)> onMessage_;
};

}  // namespace qz
