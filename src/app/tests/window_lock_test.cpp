/*
 * Tests the focus-loss lock by firing window events at a fake app whose window-event handler calls
 * handle_window_event. Each test builds a Fixture that registers a page listener for the lock
 * event and seeds the shared recorder cells with a running recording and three samples. A case
 * then sets the fake window's minimised and visible query results, fires one event, and reads back
 * the events the page received, the window's call log and the cells. One table covers focus loss
 * under every query outcome and each other event kind; separate tests cover a page that ended,
 * poisoned samples, locking with no recording, and the once form.
 */
#include <gtest/gtest.h>

#include "app/window_lock.h"
#include "shell/fake_backend.h"

namespace velmora {
namespace {

// The main window is granted the event.listen builtin, which the fixture invokes to register the
// page's listener.
AppContext test_context() {
  AppContext ctx;
  ctx.identifier = "com.example.locktest";
  ctx.granted_builtins["main"] = {"event.listen"};
  return ctx;
}

struct Fixture {
  RecorderCells cells;
  // Declared after `cells`, so it is initialised from cells that already exist; the handler and
  // the test share the same three cells.
  WindowLockHandler handler{cells.stop_requested, cells.recording, cells.samples};
  std::unique_ptr<FakeApp> app;

  Fixture() {
    AppBuilder b = app_builder_new();
    // Captures `this`, so the registered handler is this fixture's own member; each fixture is
    // used where it was built.
    b.add_window_event_handler([this](Window& w, const WindowEvent& e) { handle_window_event(handler, w, e); });
    app = std::make_unique<FakeApp>(std::move(b), test_context());
    // The page's listener for the lock event; whatever reaches it appears in `app->delivered`.
    auto l = app->invoke("event.listen", {{"event", kLockEventName}, {"handler", 1}});
    EXPECT_TRUE(l && l->ok);
    // Starts as a running recording with three samples, so a wipe shows as recording false, stop
    // requested and an empty buffer.
    cells.recording->store(true);
    auto s = cells.samples->lock();
    *s = {0.5f, -0.25f, 1.0f};
  }
};

TEST(FocusLossLock, LocksOnlyWhenFocusIsLostWhileMinimisedOrHidden) {
  const Error failed{"query failed"};
  struct Case {
    const char* what;
    WindowEventKind event;
    Result<bool> minimized;
    Result<bool> visible;
    bool locks;
  };
  // A failed query counts as not minimised, or as not hidden. For "minimised query fails, hidden"
  // the visible query answers false, so the case locks. For "both queries fail" the visible query
  // fails too, so nothing happens.
  const Case cases[] = {
      {"minimised", WindowEventKind::FocusLost, true, true, true},
      {"minimised and hidden", WindowEventKind::FocusLost, true, false, true},
      {"hidden, not minimised", WindowEventKind::FocusLost, false, false, true},
      {"visible, not minimised", WindowEventKind::FocusLost, false, true, false},
      {"minimised query fails, hidden", WindowEventKind::FocusLost, failed, false, true},
      {"minimised query fails, visible", WindowEventKind::FocusLost, failed, true, false},
      {"both queries fail", WindowEventKind::FocusLost, failed, failed, false},
      {"not minimised, visible query fails", WindowEventKind::FocusLost, false, failed, false},
      {"minimised, visible query fails", WindowEventKind::FocusLost, true, failed, true},
      {"focus gained", WindowEventKind::Focused, true, false, false},
      {"resized", WindowEventKind::Resized, true, false, false},
      {"moved", WindowEventKind::Moved, true, false, false},
      {"close requested", WindowEventKind::CloseRequested, true, false, false},
      {"destroyed", WindowEventKind::Destroyed, true, false, false},
      {"theme", WindowEventKind::ThemeChanged, true, false, false},
      {"scale", WindowEventKind::ScaleChanged, true, false, false},
      {"file drop", WindowEventKind::FileDrop, true, false, false},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case, so cells and call logs never carry over between rows.
    Fixture f;
    // The buffer's address is taken before firing. Later checks that it is unchanged and zeroed
    // prove the samples were wiped in place, not swapped for a new buffer.
    const float* storage = f.cells.samples->lock()->data();
    f.app->window().minimized = c.minimized;
    f.app->window().visible = c.visible;
    f.app->fire(c.event);
    auto samples = f.cells.samples->lock();
    if (c.locks) {
      ASSERT_EQ(f.app->delivered.size(), 1u) << c.what;
      EXPECT_EQ(f.app->delivered[0].message["event"], "vl://lock-vault") << c.what;
      EXPECT_EQ(f.app->delivered[0].message["payload"].dump(), "\"minimized\"") << c.what;
      // Covered before the page hears of the lock: nothing drawn before it shows on restore.
      EXPECT_EQ(f.app->window().calls, (std::vector<std::string>{"cover", "emit vl://lock-vault"})) << c.what;
      EXPECT_FALSE(f.cells.recording->load()) << c.what;
      EXPECT_TRUE(f.cells.stop_requested->load()) << c.what;
      EXPECT_TRUE(samples->empty()) << c.what;
      // Capacity of at least three keeps the old storage owned by the vector, so reading
      // `storage[0..2]` below stays within it.
      EXPECT_GE(samples->capacity(), 3u) << c.what << ": storage stays allocated";
      EXPECT_EQ(samples->data(), storage);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(storage[i], 0.0f) << c.what << ": old samples are zeroed";
    } else {
      EXPECT_TRUE(f.app->delivered.empty()) << c.what;
      EXPECT_TRUE(f.app->window().calls.empty()) << c.what << ": neither covered nor told";
      EXPECT_TRUE(f.cells.recording->load()) << c.what;
      EXPECT_FALSE(f.cells.stop_requested->load()) << c.what;
      EXPECT_EQ(samples->size(), 3u) << c.what;
    }
  }
}

// PageEnded stops and wipes even when the window is neither minimised nor hidden.
TEST(FocusLossLock, APageThatEndedLosesItsRecordingWithoutALock) {
  Fixture f;
  const float* storage = f.cells.samples->lock()->data();
  f.app->window().minimized = false;
  f.app->fire(WindowEventKind::PageEnded);
  EXPECT_FALSE(f.cells.recording->load());
  EXPECT_TRUE(f.cells.stop_requested->load());
  EXPECT_TRUE(f.cells.samples->lock()->empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(storage[i], 0.0f) << "old samples are zeroed";
  // No page is there to tell, and the shell covers the view itself.
  EXPECT_TRUE(f.app->delivered.empty());
  EXPECT_TRUE(f.app->window().calls.empty());
}

// With the samples poisoned, the stop, the lock event and the cleared flags still happen; only the
// wipe is skipped, so all three samples remain.
TEST(FocusLossLock, PoisonedSamplesSkipOnlyTheWipe) {
  Fixture f;
  f.cells.samples->poison_for_test();
  f.app->window().minimized = true;
  f.app->fire(WindowEventKind::FocusLost);
  EXPECT_EQ(f.app->delivered.size(), 1u);
  EXPECT_FALSE(f.cells.recording->load());
  EXPECT_TRUE(f.cells.stop_requested->load());
  EXPECT_EQ(f.cells.samples->lock()->size(), 3u);
}

// A lock does not depend on anything being recorded: the page is still told.
TEST(FocusLossLock, LockWithoutRecordingStillSendsTheEvent) {
  Fixture f;
  f.cells.recording->store(false);
  f.cells.samples->lock()->clear();
  f.app->window().minimized = true;
  f.app->fire(WindowEventKind::FocusLost);
  EXPECT_EQ(f.app->delivered.size(), 1u);
}

// `once` holds a copy of the fixture's handles, and `before` counts that copy. Releasing it inside
// handle_window_event_once drops the count by exactly one, and the lock event is still delivered.
TEST(FocusLossLock, OnceFormReleasesItsHandles) {
  Fixture f;
  auto once = std::make_unique<WindowLockHandler>(f.handler);
  long before = f.cells.samples.use_count();
  f.app->window().minimized = true;
  handle_window_event_once(std::move(once), f.app->window(), WindowEvent{WindowEventKind::FocusLost});
  EXPECT_EQ(f.cells.samples.use_count(), before - 1);
  EXPECT_EQ(f.app->delivered.size(), 1u);
}

}  // namespace
}  // namespace velmora
