// The shell logic shared by every backend: the command channel, the two granted built-in
// commands, event listeners and emission, the per-user folders and the worker pool.

#include <algorithm>
#include <cstdlib>

#include "shell/shell.h"
#include "shell/worker_pool.h"

namespace velmora {

namespace {

// Words a JSON value's kind for argument errors; integers, unsigned and floating values all fall
// to the default and read as "a number".
const char* json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a text";
    case nlohmann::json::value_t::binary: return "bytes";
    default: return "a number";
  }
}

// The lookup env_ starts with; it reads the real environment until set_env_for_test swaps it.
const char* system_env(const char* name) { return std::getenv(name); }

}  // namespace

// Checks each byte against the ASCII set, so "chat:new-1" passes, while "chat new", any non-ASCII
// letter or an empty name fails.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An XDG variable that is unset, empty or relative is ignored: XDG_CONFIG_HOME=cfg with
// HOME=/home/u and identifier app gives /home/u/.config/app. Without a usable HOME as well, it
// fails and names both variables.
Result<std::filesystem::path> user_folder(const std::string& identifier, const char* xdg_var,
                                          const char* home_default,
                                          const std::function<const char*(const char*)>& env) {
  const char* xdg = env(xdg_var);
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / identifier;
  const char* home = env("HOME");
  if (!home || !*home) return Error{std::string("neither ") + xdg_var + " nor HOME is set"};
  return std::filesystem::path(home) / home_default / identifier;
}

// ---- AppHandle ---------------------------------------------------------------------------

AppHandle::AppHandle(Host& host, StateRegistry states, std::vector<WindowEventHandler> window_handlers,
                     CommandHandler command_handler, AppContext context)
    : host_(host),
      states_(std::move(states)),
      window_handlers_(std::move(window_handlers)),
      command_handler_(std::move(command_handler)),
      context_(std::move(context)),
      ui_thread_(std::this_thread::get_id()),
      pool_(std::make_unique<WorkerPool>(std::max(2u, std::thread::hardware_concurrency()))),
      env_(system_env) {}

AppHandle::~AppHandle() = default;

Result<std::filesystem::path> AppHandle::app_config_dir() const {
  return user_folder(context_.identifier, "XDG_CONFIG_HOME", ".config", env_);
}

Result<std::filesystem::path> AppHandle::app_data_dir() const {
  return user_folder(context_.identifier, "XDG_DATA_HOME", ".local/share", env_);
}

// The pool was sized at construction to the hardware thread count, and never to fewer than two
// threads.
void AppHandle::spawn(std::function<void()> task) { pool_->submit(std::move(task)); }
void AppHandle::wait_workers_idle() { pool_->wait_idle(); }

Status AppHandle::emit_event(std::string_view name, const nlohmann::json& payload) {
  // The name is checked on the caller's thread, so a bad name fails at once and nothing is posted.
  if (!is_valid_event_name(name)) {
    return Error{"invalid event name `" + std::string(name) +
                 "`: only letters, digits and the characters -, /, : and _ are allowed"};
  }
  // ui_thread_ is the thread that built the handle. From any other thread the call is reposted
  // with its own copies of name and payload and reports success at once; the later result is
  // dropped.
  if (!on_ui_thread()) {
    host_.post_to_ui([this, n = std::string(name), payload] { (void)emit_event(n, payload); });
    return ok_status();
  }
  // Copy first: a page callback may unlisten while we deliver.
  auto targets = listeners_;
  for (const auto& l : targets) {
    if (l.event != name) continue;
    // Each message carries the listener's id, which lets the page's bridge skip a listener it has
    // already marked removed.
    host_.deliver_to_page(l.handler, {{"event", l.event}, {"id", l.id}, {"payload", payload}});
  }
  return ok_status();
}

// Handlers run in the order they were added, and each sees every event of every window.
void AppHandle::window_event(Window& window, const WindowEvent& event) {
  for (auto& h : window_handlers_) h(window, event);
}

// Listener ids keep counting past a reset, so an id the old page held never names a listener of
// the new one.
void AppHandle::page_reset() { listeners_.clear(); }

void AppHandle::page_message(const std::string& window_label, std::string_view message, Reply reply) {
  page_message(window_label, parse_channel_message(message), std::move(reply));
}

// The cmd must be a text and bytes, when present, a boolean. A message the parser found too deep
// or could not read counts as malformed too.
void AppHandle::page_message(const std::string& window_label, ChannelMessage message, Reply reply) {
  nlohmann::json& msg = message.json;
  if (message.too_deep || msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string() ||
      (msg.contains("bytes") && !msg["bytes"].is_boolean())) {
    reply(false, "malformed command message");
    return;
  }
  std::string name = msg["cmd"].get<std::string>();
  bool raw = msg.contains("bytes") && msg["bytes"].get<bool>();
  // Moved, never copied: a copy walks the whole tree recursively.
  nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();

  // Built-ins run only where the window's label grants them by name; a window granted only
  // kEventListen still has kEventUnlisten refused.
  if (is_builtin_command(name)) {
    auto grants = context_.granted_builtins.find(window_label);
    bool granted = grants != context_.granted_builtins.end() && grants->second.contains(name);
    if (!granted) {
      reply(false, "command " + name + " not allowed on window \"" + window_label +
                       "\": the page may use only " + std::string(kEventListen) + " and " + std::string(kEventUnlisten));
      return;
    }
    // Built-ins read named arguments, so a raw payload is refused before they run.
    if (raw) {
      reply(false, "command " + name + ": expected a JSON object of arguments, got a raw byte payload");
      return;
    }
    builtin(window_label, name, args, reply);
    return;
  }

  CommandRequest::Payload payload = raw ? CommandRequest::Payload(CommandRequest::RawBytes{}) : CommandRequest::Payload(std::move(args));
  // The request owns the reply from here, and it may outlive this call when the handler keeps it,
  // e.g. for a worker.
  auto request = std::make_shared<CommandRequest>(*this, name, std::move(payload), reply);
  bool handled = command_handler_ && command_handler_(request);
  // A handler that declines without answering yields "not found". One that claims the request but
  // never answers is settled by the destructor.
  if (!handled && !request->answered()) request->reject("command " + name + " not found");
}

// The window label is not used here; both built-ins first need an object with a valid event text.
void AppHandle::builtin(const std::string&, const std::string& name, const nlohmann::json& args,
                        const Reply& reply) {
  auto bad = [&](const std::string& what) { reply(false, "command " + name + ": " + what); };
  if (!args.is_object()) return bad("arguments must be a JSON object");
  if (!args.contains("event") || !args["event"].is_string()) return bad("argument `event` must be a text");
  std::string event = args["event"].get<std::string>();
  if (!is_valid_event_name(event)) {
    return bad("invalid event name `" + event + "`: only letters, digits and -, /, : and _ are allowed");
  }
  if (name == kEventListen) {
    if (!args.contains("handler") || !args["handler"].is_number_unsigned()) {
      return bad("argument `handler` must be a callback id");
    }
    // The new listener's id is answered as JSON text, e.g. "1" for the first listen of the run.
    std::uint64_t id = next_listener_++;
    listeners_.push_back({id, event, args["handler"].get<std::uint64_t>()});
    reply(true, std::to_string(id));
    return;
  }
  if (name == kEventUnlisten) {
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
      return bad("argument `eventId` must be a listener id");
    }
    auto id = args["eventId"].get<std::uint64_t>();
    // Only a listener matching both id and event is removed; an unknown pair still answers null.
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
    reply(true, "null");
    return;
  }
  // Reached by a name that is_builtin_command accepts but that is neither of the two built-ins
  // handled above.
  bad("unknown built-in command");
}

// ---- CommandRequest ----------------------------------------------------------------------

CommandRequest::CommandRequest(AppHandle& app, std::string name, Payload args, AppHandle::Reply reply)
    : app_(app), name_(std::move(name)), args_(std::move(args)), reply_(std::move(reply)) {}

CommandRequest::~CommandRequest() {
  if (!answered_.load()) send(false, "command " + name_ + " ended without an answer");
}

Result<std::string> CommandRequest::text_arg(std::string_view key) const {
  std::string k(key);
  // Checks run in this order: raw payload, non-object arguments, missing key, wrong kind. The
  // first that applies gives the error.
  if (std::holds_alternative<RawBytes>(args_)) {
    return Error{"command " + name_ + " cannot read argument `" + k +
                 "`: it was called with a raw byte payload instead of a JSON object"};
  }
  const auto& args = std::get<nlohmann::json>(args_);
  if (!args.is_object()) {
    return Error{"command " + name_ + " cannot read argument `" + k + "`: the arguments are not a JSON object"};
  }
  auto it = args.find(k);
  if (it == args.end()) return Error{"command " + name_ + " is missing the argument `" + k + "`"};
  if (!it->is_string()) {
    return Error{"command " + name_ + ": invalid argument `" + k + "`: expected a text, got " + json_kind(*it)};
  }
  return it->get<std::string>();
}

void CommandRequest::resolve(JsonText json) { send(true, std::move(json)); }
void CommandRequest::reject(std::string text) { send(false, std::move(text)); }

void CommandRequest::answer(Result<JsonText> result) {
  if (result.ok()) resolve(std::move(result).value());
  else reject(result.error());
}

void CommandRequest::send(bool ok, std::string text) {
  // exchange lets exactly one answer through even when two threads answer at once; later answers
  // return here silently.
  if (answered_.exchange(true)) return;  // one answer per request
  auto reply = std::move(reply_);
  // On a worker thread, ok and the moved text are posted to the UI thread, so the page always
  // hears the answer there.
  if (app_.on_ui_thread()) {
    reply(ok, text);
  } else {
    app_.post_to_ui([reply = std::move(reply), ok, text = std::move(text)] { reply(ok, text); });
  }
}

}  // namespace velmora
