/*
 * Runs the whole start-up through the fake in-process shell and checks the outcomes: the
 * registered states and handlers, exit code 101 with the right message for shell failures and for
 * an instance refusal, a one-line abort when the context builder throws, and a context built on a
 * separate thread with an 8 MiB stack. FakeProgram supplies the steps, records the fake app it
 * built and can inject each failure.
 */
#include <gtest/gtest.h>

#include "app/startup.h"
#include "commands/security_state.h"
#include "shell/fake_backend.h"
#include "voice/recorder_state.h"

namespace velmora {
namespace {

// Start-up over the in-process shell; `app` is the fake that start-up built.
struct FakeProgram {
  // Set by build_app only when it succeeds, so it stays null if the shell was never built.
  FakeApp* app = nullptr;
  std::optional<std::string> setup_failure;
  std::optional<std::string> build_failure;
  bool context_throws = false;

  StartupSteps steps() {
    // The fourth step, the claim, is null, so start-up skips the single-instance claim.
    return StartupSteps{
        [] { return AssetTable{}; },
        [this](AssetTable assets) {
          if (context_throws) throw std::runtime_error("context builder broke");
          AppContext ctx;
          ctx.identifier = "com.example.startup";
          ctx.assets = std::move(assets);
          ctx.granted_builtins["main"] = {"event.listen"};
          return ctx;
        },
        [this](AppBuilder b, AppContext ctx) -> Result<std::unique_ptr<Application>> {
          if (build_failure) return Error{*build_failure};
          auto fake = std::make_unique<FakeApp>(std::move(b), std::move(ctx));
          fake->setup_failure = setup_failure;
          app = fake.get();
          return std::unique_ptr<Application>(std::move(fake));
        },
        nullptr};
  }
};

TEST(Startup, RunsTheLoopWithBothStatesAndTheHandlersInstalled) {
  FakeProgram p;
  // The checks run while start-up holds the application, right after the shell is built.
  StartupSteps steps = p.steps();
  auto build = steps.build_app;
  std::string checked;
  // The wrapper runs inside build_app, after the builder has registered everything and before the
  // loop runs, so it can inspect the live handle. A failed check returns an error, which turns the
  // expected 0 into 101.
  steps.build_app = [&](AppBuilder b, AppContext ctx) -> Result<std::unique_ptr<Application>> {
    auto app = build(std::move(b), std::move(ctx));
    FakeApp* fake = p.app;
    AppHandle& h = fake->handle();
    auto* security = h.state<SecurityState>();
    auto* rec = h.state<AudioRecorderState>();
    if (!security || !rec) return Error{"states missing"};
    if (*security->failed_attempts.lock() != 0) return Error{"counter not 0"};
    // 150, 44100 and "not recording" are the starting values the registered recorder cells must
    // hold.
    if (*rec->level_milli != 150 || *rec->sample_rate != 44100 || rec->recording->load()) return Error{"cells"};
    // The handler shares the registered cells: a lock is seen by the record at once.
    (void)fake->invoke("event.listen", {{"event", "vl://lock-vault"}, {"handler", 1}});
    rec->recording->store(true);
    rec->samples->lock()->push_back(1.0f);
    fake->window().minimized = true;
    // Focus loss while minimised must stop and wipe the recording through the very cells the
    // registered state reads.
    fake->fire(WindowEventKind::FocusLost);
    if (rec->recording->load() || !rec->stop_requested->load() || !rec->samples->lock()->empty()) {
      return Error{"handler does not share the cells"};
    }
    if (fake->delivered.size() != 1) return Error{"no lock event"};
    // The dispatcher is the command handler: a secure-store name is known, others are not.
    auto unknown = fake->invoke("no_such");
    // An unregistered name reaches the dispatcher and comes back with its not-found text.
    if (!unknown || unknown->text != "command no_such not found") return Error{"channel"};
    checked = "ok";
    return app;
  };
  EXPECT_EQ(process_entry(steps), 0);
  EXPECT_EQ(checked, "ok");
}

TEST(Startup, ShellFailuresExit101WithTheirTexts) {
  struct Case {
    std::optional<std::string> build_failure;
    std::optional<std::string> setup_failure;
    const char* text;
  };
  // The first case fails in build_app and goes through fatal_error with its source tag. The second
  // builds the shell and fails later, with the text set on the fake.
  const Case cases[] = {
      {"no web runtime", std::nullopt, "fatal error at src/main:1219: error while running Velmora Desktop: no web runtime"},
      {std::nullopt, "cannot open the display", "Failed to setup app: cannot open the display"},
  };
  for (const auto& c : cases) {
    FakeProgram p;
    p.build_failure = c.build_failure;
    p.setup_failure = c.setup_failure;
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_entry(p.steps()), 101) << c.text;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
  }
}

TEST(Startup, AnotherRunningProgramEndsThisStartAt101BeforeTheShellIsBuilt) {
  FakeProgram p;
  StartupSteps steps = p.steps();
  std::string claimed_for;
  steps.claim_instance = [&](const AppContext& ctx) -> Status {
    claimed_for = ctx.identifier;
    return Error{"Velmora is already running for this user"};
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_entry(steps), 101);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("velmora: Velmora is already running for this user"), std::string::npos) << err;
  EXPECT_EQ(claimed_for, "com.example.startup");
  // The refusal happens before build_app is called, so no fake was ever made.
  EXPECT_EQ(p.app, nullptr) << "the shell was built";
}

TEST(StartupDeathTest, ContextBuilderFailureEndsTheProcessAt101) {
  // The threadsafe style runs the death test in a freshly started process, suited to code that
  // spawns threads as start-up does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeProgram p;
  p.context_throws = true;
  // Exactly one line on standard error, with the cause.
  EXPECT_EXIT(process_entry(p.steps()), testing::ExitedWithCode(101),
              "^the generated application context failed during creation: context builder broke\n$");
}

TEST(Startup, ContextIsBuiltOnAThreadWithAn8MiBStack) {
  FakeProgram p;
  StartupSteps steps = p.steps();
  std::size_t stack = 0;
  bool other_thread = false;
  auto inner = steps.build_context;
  auto main_thread = pthread_self();
  steps.build_context = [&](AssetTable a) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Shows that the builder did not run on the test's own thread.
    other_thread = !pthread_equal(main_thread, pthread_self());
    return inner(std::move(a));
  };
  EXPECT_EQ(process_entry(steps), 0);
  EXPECT_TRUE(other_thread);
  // At least the 8 MiB requested and under 9 MiB, leaving room for any rounding or guard space the
  // thread library adds.
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_LT(stack, kContextThreadStack + 1024 * 1024);
}

}  // namespace
}  // namespace velmora
