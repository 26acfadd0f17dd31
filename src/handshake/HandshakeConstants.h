// The two fixed texts with which the tool and a QZ6/QZ8 controller find each other on the line.
// The controller firmware is built to match them: it answers the connect request with bytes that
// contain the reply marker. Both are ten printable ASCII characters; docs/handshake.md records
// their values for firmware builders.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qz::handshake {

inline constexpr std::size_t kHandshakeTextLength = 10;

// Sent by the tool, again every tick, until the controller answers.
inline constexpr std::string_view kConnectRequest = "QZSYSLOAD?";
// Somewhere in the controller's answer to the connect request.
inline constexpr std::string_view kReplyMarker = "READY-QZ68";

namespace detail {
constexpr bool IsPrintableAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}
}  // namespace detail

static_assert(kConnectRequest.size() == kHandshakeTextLength);
static_assert(kReplyMarker.size() == kHandshakeTextLength);
static_assert(detail::IsPrintableAscii(kConnectRequest));
static_assert(detail::IsPrintableAscii(kReplyMarker));
// The tool collects an answer from the marker's first byte on. That byte occurs nowhere in the
// connect request, so a line that echoes the request back (RS-485 adapters do) adds nothing
// that could be taken for the start of an answer.
static_assert(kConnectRequest.find(kReplyMarker.front()) == std::string_view::npos);

}  // namespace qz::handshake
