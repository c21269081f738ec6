#pragma once
// An in-process shell for unit tests: no display, no web view. Tests play the page (calls by
// name with JSON arguments), the window (events, minimised/visible answers) and the event
// loop (posted UI tasks run when the test drains them, on the test's thread).

#include <deque>
#include <mutex>
#include <optional>

#include "shell/shell.h"

namespace velmora {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<bool> is_minimized() const override { return minimized; }
  Result<bool> is_visible() const override { return visible; }
  Status emit_event(std::string_view name, const nlohmann::json& payload) override {
    calls.push_back("emit " + std::string(name));
    return app->emit_event(name, payload);
  }
  void cover_until_redrawn() override { calls.push_back("cover"); }

  // What was asked of the window, in order: "cover", "emit <event name>".
  std::vector<std::string> calls;
  Result<bool> minimized = false;
  Result<bool> visible = true;
  AppHandle* app = nullptr;

 private:
  std::string label_;
};

struct PageAnswer {
  bool ok;
  std::string text;  // JSON value when ok, else the error text
};

struct DeliveredEvent {
  std::uint64_t handler;
  nlohmann::json message;
};

class FakeApp : public Application, public Host {
 public:
  FakeApp(AppBuilder builder, AppContext context);

  AppHandle& handle() { return *handle_; }
  FakeWindow& window() { return window_; }

  // The page calls `name`; returns its answer once every worker task and UI task is done.
  std::optional<PageAnswer> invoke(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
  std::optional<PageAnswer> invoke_bytes(const std::string& name);
  // Sends a raw channel message (as the page's injected script would).
  std::optional<PageAnswer> send_message(const std::string& message);
  void fire(WindowEventKind kind);
  // Runs posted UI tasks until workers are idle and the queue is empty.
  void settle();

  std::vector<DeliveredEvent> delivered;
  // When set, run() fails as the GTK backend does without a display.
  std::optional<std::string> setup_failure;
  bool ran = false;

  // Application
  void run() override;
  // Host
  void post_to_ui(std::function<void()> fn) override;
  void deliver_to_page(std::uint64_t handler, const nlohmann::json& message) override;
  void page_freed_memory() override { ++memory_given_back; }

  // How often the page's web process was asked to give freed memory back.
  int memory_given_back = 0;

 private:
  FakeWindow window_{"main"};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::unique_ptr<AppHandle> handle_;
};

Result<std::unique_ptr<Application>> build_fake_app(AppBuilder builder, AppContext context);

}  // namespace velmora
