#include "app/startup.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>

#include "app/window_lock.h"
#include "commands/dispatcher.h"
#include "commands/security_state.h"
#include "voice/recorder_state.h"

namespace velmora {

namespace {

// A thread with its own stack reserve whose body hands back a value, or nothing when it
// ended by an exception (whose text `failure` then holds).
template <class T>
class StackThread {
 public:
  static Result<std::unique_ptr<StackThread>> spawn(const char* name, std::size_t stack, std::function<T()> body) {
    auto t = std::unique_ptr<StackThread>(new StackThread(std::move(body)));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, stack);
    if (rc == 0) rc = pthread_create(&t->thread_, &attr, &StackThread::run, t.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error{std::strerror(rc)};
    pthread_setname_np(t->thread_, name);
    return t;
  }
  std::optional<T> join() {
    pthread_join(thread_, nullptr);
    return std::move(result_);
  }
  const std::string& failure() const { return failure_; }

 private:
  explicit StackThread(std::function<T()> body) : body_(std::move(body)) {}
  static void* run(void* self) {
    auto* t = static_cast<StackThread*>(self);
    try {
      t->result_ = t->body_();
    } catch (const std::exception& e) {
      t->failure_ = e.what();
    } catch (...) {
    }
    return nullptr;
  }
  std::function<T()> body_;
  std::optional<T> result_;
  std::string failure_;
  pthread_t thread_{};
};

void app_main(const StartupSteps& steps) {
  // The recorder's seven cells, shared by its state and the focus-loss handler.
  RecorderCells cells;
  // The window-event handler keeps its own handles to three of them.
  auto handler = std::make_shared<WindowLockHandler>(
      WindowLockHandler{cells.stop_requested, cells.recording, cells.samples});
  // The shell's builder, with the framework's defaults.
  AppBuilder builder = app_builder_new();
  // The two shared states the commands take: the PIN's security state and the recorder's.
  builder.manage_state(std::make_shared<SecurityState>());
  builder.manage_state(std::shared_ptr<AudioRecorderState>(new AudioRecorderState(audio_recorder_state(cells))));
  // Focus loss while minimised or hidden stops a recording, wipes it and locks the page.
  builder.add_window_event_handler(
      [handler](Window& window, const WindowEvent& event) { handle_window_event(*handler, window, event); });
  // The page's application commands go to the dispatcher's table.
  builder.set_command_handler(dispatch_command);
  // The packaged page.
  AssetTable assets = steps.fill_assets();
  // The application context is built on a thread of its own with an 8 MiB stack.
  auto thread = StackThread<AppContext>::spawn("velmora-context", kContextThreadStack,
                                               [&] { return context_thread_main(steps, assets); });
  if (!thread) fatal_error("unable to create thread with 8MiB stack: " + thread.error(), {"src/main", 1218});
  // Wait for the context; a builder that failed ends the process with its text on one line.
  std::optional<AppContext> context = thread.value()->join();
  if (!context) {
    // One line, the cause's own line breaks included.
    std::string line = "the generated application context failed during creation";
    if (!thread.value()->failure().empty()) line += ": " + thread.value()->failure();
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  // One running program per user: a second start says so and ends here.
  if (steps.claim_instance) {
    if (Status claimed = steps.claim_instance(*context); !claimed) {
      std::fprintf(stderr, "velmora: %s\n", claimed.error().c_str());
      throw FatalError(claimed.error());
    }
  }
  // Build the shell from the builder and the context, which opens the window.
  auto app = steps.build_app(std::move(builder), std::move(*context));
  if (!app) fatal_error("error while running Velmora Desktop: " + app.error(), {"src/main", 1219});
  // Run the event loop until the program quits.
  app.value()->run();
}

}  // namespace

AppContext context_thread_main(const StartupSteps& steps, const AssetTable& assets) {
  return steps.build_context(assets);
}

int process_entry(const StartupSteps& steps) {
  try {
    app_main(steps);
    return 0;
  } catch (const FatalError&) {
    return kFatalExitCode;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal error: %s\n", e.what());
    return kFatalExitCode;
  }
}

}  // namespace velmora
