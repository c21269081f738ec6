/*
 * Runs an AppHandle on the test's own thread. Page calls go through page_message with a callback
 * that stores the answer, and tasks posted to the UI wait in queue_. settle takes turns between
 * waiting for workers and running one queued task, until both are quiet. The window points back to
 * the handle so that its emitted events reach it.
 */
#include "shell/fake_backend.h"

namespace velmora {

FakeApp::FakeApp(AppBuilder builder, AppContext context) {
  handle_ = std::make_unique<AppHandle>(*this, builder.take_states(), builder.take_window_handlers(),
                                        builder.take_command_handler(), std::move(context));
  // Set only once the handle exists.
  window_.app = handle_.get();
}

std::optional<PageAnswer> FakeApp::send_message(const std::string& message) {
  // Shared, so the callback stays valid wherever it is kept.
  auto answer = std::make_shared<std::optional<PageAnswer>>();
  auto count = std::make_shared<int>(0);
  handle_->page_message(window_.label(), message, [answer, count](bool ok, const std::string& text) {
    ++*count;
    *answer = PageAnswer{ok, text};
  });
  settle();
  // A second answer is reported as an error, for example "answered 2 times". An empty result means
  // the call was never answered.
  if (*count > 1) return PageAnswer{false, "answered " + std::to_string(*count) + " times"};
  return *answer;
}

std::optional<PageAnswer> FakeApp::invoke(const std::string& name, const nlohmann::json& args) {
  return send_message(nlohmann::json{{"cmd", name}, {"args", args}}.dump());
}

std::optional<PageAnswer> FakeApp::invoke_bytes(const std::string& name) {
  return send_message(nlohmann::json{{"cmd", name}, {"bytes", true}}.dump());
}

void FakeApp::fire(WindowEventKind kind) {
  handle_->window_event(window_, WindowEvent{kind});
  settle();
}

void FakeApp::settle() {
  for (;;) {
    // Workers are waited for before each pop, since they may post further tasks.
    handle_->wait_workers_idle();
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the task can post more tasks.
    next();
  }
}

void FakeApp::run() {
  // fatal_error throws, so ran stays false.
  if (setup_failure) fatal_error("Failed to setup app: " + *setup_failure);
  ran = true;
  settle();
}

void FakeApp::post_to_ui(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mutex_);
  queue_.push_back(std::move(fn));
}

void FakeApp::deliver_to_page(std::uint64_t handler, const nlohmann::json& message) {
  delivered.push_back({handler, message});
}

Result<std::unique_ptr<Application>> build_fake_app(AppBuilder builder, AppContext context) {
  return std::unique_ptr<Application>(std::make_unique<FakeApp>(std::move(builder), std::move(context)));
}

}  // namespace velmora
