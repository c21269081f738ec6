/*
 * Routes each page command by name to its body. dispatch_from scans the table for the first row
 * with the request's name. A WorkerPool row runs its body on a pool thread, which answers later;
 * any other row answers before returning. Either way the body goes through run_body, which turns a
 * thrown std::exception into an error answer. Also holds the JSON answer helpers and the three
 * secure-store bodies, which read their text arguments and map the store's results to null, a
 * string or an error.
 */
#include "commands/dispatcher.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "commands/keystore.h"
#include "commands/pin_commands.h"
#include "voice/voice_commands.h"

namespace velmora {

namespace {

// The voice commands take the registered recorder state as `rec`.
template <Result<JsonText> (*Body)(AudioRecorderState&)>
Result<JsonText> cmd_voice(CommandRequest& req) {
  // A lookup failure becomes the command's error answer before the body runs.
  auto rec = req.state<AudioRecorderState>("rec");
  if (!rec) return Error{rec.error()};
  return Body(*rec.value());
}

// The page has let go of much memory (a large file opened, decrypted content dropped): its web
// process collects and gives back what is free.
Result<JsonText> cmd_memory_freed(CommandRequest& req) {
  // Takes no arguments and always answers null.
  req.app().page_freed_memory();
  return json_null();
}

// clang-format off
constexpr CommandRow kTable[] = {
    {"secure_store_get",    RunsOn::UiThread, cmd_secure_store_get},
    {"secure_store_set",    RunsOn::UiThread, cmd_secure_store_set},
    {"secure_store_delete", RunsOn::UiThread, cmd_secure_store_delete},
    {"vault_pin_status",         RunsOn::UiThread,   cmd_vault_pin_status},
    {"vault_pin_set",            RunsOn::UiThread,   cmd_vault_pin_set},
    {"vault_pin_verify",         RunsOn::UiThread,   cmd_vault_pin_verify},
    {"biometric_authenticate",   RunsOn::WorkerPool, cmd_biometric_authenticate},
    {"send_native_notification", RunsOn::UiThread,   cmd_send_native_notification},
    {"open_external_url",        RunsOn::UiThread,   cmd_open_external_url},
    {"voice_record_start",       RunsOn::UiThread,   cmd_voice<voice_record_start>},
    {"voice_record_level",       RunsOn::UiThread,   cmd_voice<voice_record_level>},
    {"voice_record_stop",        RunsOn::UiThread,   cmd_voice<voice_record_stop>},
    {"voice_record_cancel",      RunsOn::UiThread,   cmd_voice<voice_record_cancel>},
    {"voice_call_pull_chunk",    RunsOn::UiThread,   cmd_voice<voice_call_pull_chunk>},
    {"memory_freed",             RunsOn::UiThread,   cmd_memory_freed},
};
// clang-format on

// Every command answers: a body that ends by an exception answers its text.
Result<JsonText> run_body(CommandBody body, CommandRequest& req) {
  // Only std::exception is caught; anything else thrown leaves run_body, unanswered.
  try {
    return body(req);
  } catch (const std::exception& e) {
    return Error{std::string("command ") + req.name() + " failed: " + e.what()};
  }
}

}  // namespace

std::span<const CommandRow> command_table() { return kTable; }

JsonText json_text(const std::string& text) {
  // Non-ASCII text stays unescaped, and the replace handler turns invalid UTF-8 into U+FFFD
  // instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nullopt answers the JSON null; any string, even an empty one, answers a quoted string.
JsonText json_optional_text(const std::optional<std::string>& text) { return text ? json_text(*text) : json_null(); }

bool dispatch_from(std::span<const CommandRow> table, const RequestPtr& request) {
  const CommandRow* row = nullptr;
  for (const auto& r : table) {
    // The first row with the name wins, so a duplicate name later in a table is never reached.
    if (r.name == request->name()) {
      row = &r;
      break;
    }
  }
  if (!row) return false;
  if (row->runs_on == RunsOn::WorkerPool) {
    // The lambda holds its own copies of `request` and the body, and answers from the pool thread;
    // true is returned before any answer exists.
    request->app().spawn([request, body = row->body] { request->answer(run_body(body, *request)); });
    return true;
  }
  request->answer(run_body(row->body, *request));
  return true;
}

bool dispatch_command(const RequestPtr& request) { return dispatch_from(command_table(), request); }

// ---- the secure store ----------------------------------------------------------------------

Result<JsonText> cmd_secure_store_get(CommandRequest& req) {
  // A missing or non-text key answers the argument error, and the store is not touched.
  auto key = req.text_arg("key");
  if (!key) return Error{key.error()};
  auto value = secure_store_get(req.app(), key.value());
  if (!value) return Error{value.error()};
  // A key absent from the store answers null rather than an error.
  return json_optional_text(value.value());
}

Result<JsonText> cmd_secure_store_set(CommandRequest& req) {
  auto key = req.text_arg("key");
  if (!key) return Error{key.error()};
  auto value = req.text_arg("value");
  if (!value) return Error{value.error()};
  // Success answers null. Either argument error or a store failure answers its text, with nothing
  // written.
  if (auto st = secure_store_set(req.app(), key.value(), value.value()); !st) return Error{st.error()};
  return json_null();
}

Result<JsonText> cmd_secure_store_delete(CommandRequest& req) {
  auto key = req.text_arg("key");
  if (!key) return Error{key.error()};
  if (auto st = secure_store_delete(req.app(), key.value()); !st) return Error{st.error()};
  return json_null();
}

}  // namespace velmora
