#pragma once
// The program's own commands: one table row per command (name, where it runs, body). A body
// resolves its inputs in order from the request (`text_arg`, `state<T>`, `app()`) and returns
// its answer, a JSON text or one error text. Names not in the table are not handled, and the
// command channel answers them with its not-found text.

#include <span>
#include <string_view>

#include "shell/shell.h"
#include "util/result.h"

namespace velmora {

enum class RunsOn { UiThread, WorkerPool };

using CommandBody = Result<JsonText> (*)(CommandRequest&);

struct CommandRow {
  std::string_view name;
  RunsOn runs_on;
  CommandBody body;
};

// The one list of the application commands the page may call, one row each.
std::span<const CommandRow> command_table();

// Serves one request from `table`: false (untouched) for an unknown name; true once it has
// been answered, or handed to the worker pool.
bool dispatch_from(std::span<const CommandRow> table, const RequestPtr& request);
// The command handler that start-up installs.
bool dispatch_command(const RequestPtr& request);

// JSON texts of answers.
JsonText json_text(const std::string& text);
JsonText json_optional_text(const std::optional<std::string>& text);
inline JsonText json_null() { return "null"; }
inline JsonText json_bool(bool b) { return b ? "true" : "false"; }

// The three secure-store commands.
Result<JsonText> cmd_secure_store_get(CommandRequest& req);
Result<JsonText> cmd_secure_store_set(CommandRequest& req);
Result<JsonText> cmd_secure_store_delete(CommandRequest& req);

}  // namespace velmora
