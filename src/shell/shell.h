#pragma once
// The desktop shell layer: what start-up, the window-event handler and the commands need of
// the window, its web view and the command channel. Two backends build an `Application`
// from an `AppBuilder`: GTK 3 + WebKitGTK (gtk_backend.cpp) and an in-process fake for tests
// (fake_backend.h).
//
// Threads: the UI thread runs the event loop, every window-event handler and every command
// handler call. Commands may hand their request to the worker pool (`AppHandle::spawn`); an
// answer given on a worker is carried back to the UI thread before it reaches the page.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_context.h"
#include "shell/channel.h"
#include "shell/config_dir.h"
#include "shell/fatal.h"
#include "util/result.h"

namespace velmora {

// The readable name of a type, e.g. "velmora::SecurityState".
template <class T>
std::string type_name() {
  std::string_view f = __PRETTY_FUNCTION__;  // "... type_name() [with T = X; ...]" (GCC)
  auto start = f.find("T = ");
  if (start == std::string_view::npos) return std::string(f);
  start += 4;
  auto end = f.find_first_of(";]", start);
  return std::string(f.substr(start, end - start));
}

// Shared states registered by type; each type at most once.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) fatal_error("state type `" + type_name<T>() + "` is already managed");
  }
  template <class T>
  T* get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// ---- windows ---------------------------------------------------------------------------

// PageEnded: the page's web process has ended by itself (the shell then covers the view and loads
// the page again); whatever the page had under way in the program has lost its owner.
enum class WindowEventKind { Focused, FocusLost, Resized, Moved, CloseRequested, Destroyed, ScaleChanged, ThemeChanged, FileDrop, PageEnded };

struct WindowEvent {
  WindowEventKind kind;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_visible() const = 0;
  // Sends an event to every page listener of `name`, in every web view of the application.
  virtual Status emit_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Hides the web view's content behind the page's background until the page has drawn again
  // with the window shown: what it drew before (while the window was hidden, nothing is drawn)
  // never shows when the window comes back.
  virtual void cover_until_redrawn() = 0;
};

inline Result<bool> window_is_minimized(const Window& w) { return w.is_minimized(); }
inline Result<bool> window_is_visible(const Window& w) { return w.is_visible(); }

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;

// ---- the backend's side ----------------------------------------------------------------

// What a backend gives the shared shell logic.
class Host {
 public:
  virtual ~Host() = default;
  // Runs `fn` on the UI thread, soon; callable from any thread.
  virtual void post_to_ui(std::function<void()> fn) = 0;
  // Hands one event message to the page's callback `handler` (UI thread).
  virtual void deliver_to_page(std::uint64_t handler, const nlohmann::json& message) = 0;
  // The page has let go of much memory: its web process gives what is free back now (UI thread;
  // see freed_memory.h).
  virtual void page_freed_memory() = 0;
};

// ---- the application handle --------------------------------------------------------------

class WorkerPool;
class CommandRequest;
using RequestPtr = std::shared_ptr<CommandRequest>;
using CommandHandler = std::function<bool(const RequestPtr&)>;

// Letters, digits and "-", "/", ":", "_"; not empty.
bool is_valid_event_name(std::string_view name);

// The per-user configuration folder: $XDG_CONFIG_HOME (when absolute) or ~/.config, joined
// with the identifier. `env` looks a variable up (tests pass their own).
Result<std::filesystem::path> user_folder(const std::string& identifier, const char* xdg_var,
                                          const char* home_default,
                                          const std::function<const char*(const char*)>& env);

class AppHandle : public ConfigDirSource {
 public:
  AppHandle(Host& host, StateRegistry states, std::vector<WindowEventHandler> window_handlers,
            CommandHandler command_handler, AppContext context);
  ~AppHandle() override;

  const AppContext& context() const { return context_; }
  Result<std::filesystem::path> app_config_dir() const override;
  // $XDG_DATA_HOME or ~/.local/share, joined with the identifier.
  Result<std::filesystem::path> app_data_dir() const;

  // Sends `payload` to every page listener of `name`; any thread.
  Status emit_event(std::string_view name, const nlohmann::json& payload);
  // Runs `task` on the worker pool.
  void spawn(std::function<void()> task);
  // Waits until the worker pool has nothing queued or running (tests).
  void wait_workers_idle();

  template <class T>
  T* state() const {
    return states_.get<T>();
  }

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  // The page has let go of much memory (UI thread).
  void page_freed_memory() { host_.page_freed_memory(); }
  void post_to_ui(std::function<void()> fn) { host_.post_to_ui(std::move(fn)); }

  // ---- called by backends, on the UI thread ----
  // Every window event of every window.
  void window_event(Window& window, const WindowEvent& event);
  // One call of the page: `message` is the JSON text {"cmd": name, "args": {...}} or
  // {"cmd": name, "bytes": true}; `reply` takes the one answer, (true, JSON value) or
  // (false, error text), and is always called on the UI thread.
  using Reply = std::function<void(bool ok, const std::string& json_or_error)>;
  // A message deeper than kMaxMessageDepth is malformed.
  void page_message(const std::string& window_label, std::string_view message, Reply reply);
  // The same for a message the backend has parsed already (with parse_channel_message).
  void page_message(const std::string& window_label, ChannelMessage message, Reply reply);
  // The page was replaced (reload, navigation): its listeners are gone.
  void page_reset();

  // Overrides where the per-user folders are looked up (tests).
  void set_env_for_test(std::function<const char*(const char*)> env) { env_ = std::move(env); }

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::uint64_t handler;
  };
  void builtin(const std::string& window_label, const std::string& name, const nlohmann::json& args,
               const Reply& reply);

  Host& host_;
  StateRegistry states_;
  std::vector<WindowEventHandler> window_handlers_;
  CommandHandler command_handler_;
  AppContext context_;
  std::thread::id ui_thread_;
  std::vector<Listener> listeners_;  // UI thread only
  std::uint64_t next_listener_ = 1;
  std::unique_ptr<WorkerPool> pool_;
  std::function<const char*(const char*)> env_;
};

// ---- one command request ---------------------------------------------------------------

// A call of the page: a name, its arguments (a JSON object, or a raw byte payload) and the
// responder that takes exactly one answer. Answers may be given on any thread; they reach the
// page from the UI thread.
class CommandRequest {
 public:
  struct RawBytes {};
  using Payload = std::variant<nlohmann::json, RawBytes>;

  CommandRequest(AppHandle& app, std::string name, Payload args, AppHandle::Reply reply);
  ~CommandRequest();
  CommandRequest(const CommandRequest&) = delete;
  CommandRequest& operator=(const CommandRequest&) = delete;

  const std::string& name() const { return name_; }
  AppHandle& app() const { return app_; }

  // A named argument read as a text; fails with the channel's own texts.
  Result<std::string> text_arg(std::string_view key) const;
  // A registered shared state, for the command parameter `param`.
  template <class T>
  Result<T*> state(std::string_view param) const {
    if (T* s = app_.state<T>()) return s;
    return Error{"state `" + type_name<T>() + "` is not managed (parameter `" + std::string(param) +
                 "` of command `" + name_ + "`)"};
  }

  void resolve(JsonText json);
  void reject(std::string text);
  // Answers with a command's result.
  void answer(Result<JsonText> result);
  bool answered() const { return answered_.load(); }

 private:
  void send(bool ok, std::string text);

  AppHandle& app_;
  std::string name_;
  Payload args_;
  AppHandle::Reply reply_;
  std::atomic<bool> answered_{false};
};

// ---- building and running --------------------------------------------------------------

class AppBuilder {
 public:
  template <class T>
  void manage_state(std::shared_ptr<T> value) {
    states_.manage<T>(std::move(value));
  }
  void add_window_event_handler(WindowEventHandler h) { window_handlers_.push_back(std::move(h)); }
  void set_command_handler(CommandHandler h) { command_handler_ = std::move(h); }

  // For backends.
  StateRegistry take_states() { return std::move(states_); }
  std::vector<WindowEventHandler> take_window_handlers() { return std::move(window_handlers_); }
  CommandHandler take_command_handler() { return std::move(command_handler_); }

 private:
  StateRegistry states_;
  std::vector<WindowEventHandler> window_handlers_;
  CommandHandler command_handler_;
};

inline AppBuilder app_builder_new() { return AppBuilder{}; }

class Application {
 public:
  virtual ~Application() = default;
  // Runs the window event loop on the calling thread until the last window closes. A
  // failure to set up the window throws FatalError ("Failed to setup app: ...").
  virtual void run() = 0;
};

// The real backend (GTK 3 + WebKitGTK 4.1).
Result<std::unique_ptr<Application>> build_gtk_app(AppBuilder builder, AppContext context);

}  // namespace velmora
