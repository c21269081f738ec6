#include "shell/channel.h"

#include "shell/assets.h"

namespace velmora {

ChannelMessage parse_channel_message(std::string_view text) {
  ChannelMessage out;
  // nlohmann's parser keeps its own stack; a container that would open below the limit is
  // dropped there (with everything inside it) instead of being built.
  auto bound = [&out](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxMessageDepth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  out.json = nlohmann::json::parse(text.begin(), text.end(), bound, false);
  return out;
}

bool from_app_page(const char* current_uri, const nlohmann::json& message, std::string_view token) {
  if (!current_uri || !is_app_uri(current_uri) || token.empty() || !message.is_object()) return false;
  auto sent = message.find("token");
  return sent != message.end() && sent->is_string() && sent->get_ref<const std::string&>() == token;
}

std::string js_string_literal(std::string_view text) {
  // A JSON string is a JavaScript string literal once U+2028 and U+2029 are escaped too; the
  // dump replaces bytes that are not UTF-8, so the three bytes below can only be those two.
  std::string json = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string answer_json(bool ok, std::string_view json_or_error) {
  if (ok) return "{\"ok\":true,\"value\":" + std::string(json_or_error) + "}";
  return "{\"ok\":false,\"error\":" + js_string_literal(json_or_error) + "}";
}

std::string page_answer_script(std::string_view token, std::uint64_t id, bool ok, std::string_view json_or_error) {
  return "window.__velmoraShellAnswer&&window.__velmoraShellAnswer(" + js_string_literal(token) + "," +
         std::to_string(id) + "," + js_string_literal(answer_json(ok, json_or_error)) + ");void 0;";
}

}  // namespace velmora
