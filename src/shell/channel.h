#pragma once
// The command channel's two texts: the message the page posts (parsed without recursion and
// with a bound on its nesting) and the script that hands one answer back to the page's pending
// call (see page_bridge.md).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// The most levels a channel message may nest, its own envelope included. The commands need a
// few; deeper parts are left out while parsing and the message counts as malformed, long
// before anything that walks the tree recursively could exhaust the stack.
inline constexpr int kMaxMessageDepth = 64;

struct ChannelMessage {
  nlohmann::json json;  // discarded when the text is not JSON
  bool too_deep = false;  // parts nested deeper than kMaxMessageDepth were left out
};

// Parses a channel message; never recurses per level of nesting.
ChannelMessage parse_channel_message(std::string_view text);

// Whether a message posted to one of the shell's channels is the app's own page's: the web view
// shows the app's origin (`current_uri`, null when it shows nothing) and the message is an object
// carrying this launch's `token`, which only the shell's scripts in the app's main frame hold.
// Any frame can post to the channels; no other one knows the token.
bool from_app_page(const char* current_uri, const nlohmann::json& message, std::string_view token);

// `text` as a JavaScript string literal in double quotes: quotes, backslashes, control
// characters and the line and paragraph separators (U+2028, U+2029) escaped; bytes that are not
// UTF-8 replaced by U+FFFD.
std::string js_string_literal(std::string_view text);

// The answer to call `id` as the page's bridge reads it: {"ok":true,"value":<json>} or
// {"ok":false,"error":"<text>"}.
std::string answer_json(bool ok, std::string_view json_or_error);

// The script that settles the page's pending call `id` with its answer; `token` is this
// launch's channel token, which the page's bridge checks.
std::string page_answer_script(std::string_view token, std::uint64_t id, bool ok, std::string_view json_or_error);

}  // namespace velmora
