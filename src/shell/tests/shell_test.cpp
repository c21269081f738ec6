/*
 * Drives the shell through FakeApp. Each fixture builds an app with a Counter state and a command
 * handler serving a few test commands. It also adds a window-event handler that records into
 * `seen`. The tests invoke commands, send raw channel messages, emit events and fire window
 * events, then check the answers and deliveries. Two standalone tests cover user_folder's
 * environment lookup and a fatal setup failure in run().
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/fake_backend.h"

namespace velmora {
namespace {

// The main window is granted only event.listen and event.unlisten; every other builtin is refused
// (see BuiltinsOtherThanListenAndUnlistenAreRefusedByName).
AppContext test_context() {
  AppContext ctx;
  ctx.identifier = "com.example.testshell";
  ctx.granted_builtins["main"] = {"event.listen", "event.unlisten"};
  return ctx;
}

struct Counter {
  int value = 0;
};

// A page, a window and a handler that serves a few test commands.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppBuilder b = app_builder_new();
    b.manage_state(std::make_shared<Counter>());
    // Returning true claims the request whether or not it gets answered; false leaves the name to
    // the shell, which answers "command … not found".
    b.set_command_handler([this](const RequestPtr& req) {
      if (req->name() == "echo") {
        auto v = req->text_arg("key");
        // The error text comes straight from text_arg, so the argument test sees the channel's own
        // wording.
        req->answer(v ? Result<JsonText>("\"" + v.value() + "\"") : Result<JsonText>(Error{v.error()}));
        return true;
      }
      if (req->name() == "twice") {
        // Three answers to one request; EachRequestIsAnsweredExactlyOnce expects only the first,
        // "1", to reach the page.
        req->resolve("1");
        req->resolve("2");
        req->reject("3");
        return true;
      }
      if (req->name() == "on_worker") {
        // The lambda holds `req`, so the request outlives the handler's return until the worker
        // resolves it.
        req->app().spawn([this, req] {
          worker_thread = std::this_thread::get_id();
          req->resolve("\"done\"");
        });
        return true;
      }
      if (req->name() == "needs_missing_state") {
        // No std::string state is ever managed, so this lookup always fails, and its error names
        // the parameter.
        auto s = req->state<std::string>("state");
        req->answer(s ? Result<JsonText>("null") : Result<JsonText>(Error{s.error()}));
        return true;
      }
      if (req->name() == "dropped") return true;  // handled, never answered
      return false;
    });
    b.add_window_event_handler([this](Window& w, const WindowEvent& e) {
      seen.push_back({w.label(), e.kind});
    });
    app = std::make_unique<FakeApp>(std::move(b), test_context());
  }

  std::unique_ptr<FakeApp> app;
  std::vector<std::pair<std::string, WindowEventKind>> seen;
  // Written on the worker thread and read by the test only after settle().
  std::thread::id worker_thread;
};

TEST_F(ShellTest, ArgumentsAreReadAsTextsWithTheChannelsOwnErrors) {
  struct Case {
    const char* what;
    nlohmann::json args;
    bool ok;
    const char* contains;
  };
  const Case cases[] = {
      {"text", {{"key", "abc"}}, true, "\"abc\""},
      {"extra members are ignored", {{"key", "abc"}, {"other", 5}}, true, "\"abc\""},
      {"missing key", nlohmann::json::object(), false, "missing the argument `key`"},
      {"number", {{"key", 5}}, false, "invalid argument `key`: expected a text, got a number"},
      {"boolean", {{"key", true}}, false, "got a boolean"},
      {"null", {{"key", nullptr}}, false, "got null"},
      {"object", {{"key", nlohmann::json::object()}}, false, "got an object"},
      {"arguments not an object", nlohmann::json::array({1}), false, "are not a JSON object"},
  };
  for (const auto& c : cases) {
    // The answer is optional; an empty one would mean the request was never answered.
    auto a = app->invoke("echo", c.args);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->ok, c.ok) << c.what;
    EXPECT_NE(a->text.find(c.contains), std::string::npos) << c.what << ": " << a->text;
    // Failures must also name the command they came from.
    if (!c.ok) {
      EXPECT_NE(a->text.find("echo"), std::string::npos) << "names the command";
    }
  }
  // A raw byte payload instead of JSON arguments; text_arg refuses it with its own error.
  auto raw = app->invoke_bytes("echo");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->ok);
  EXPECT_NE(raw->text.find("raw byte payload"), std::string::npos);
}

TEST_F(ShellTest, UnknownNamesGetTheNotFoundText) {
  auto a = app->invoke("no_such_command");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, "command no_such_command not found");
  // Not JSON at all still gets one failing answer rather than none.
  auto m = app->send_message("not json");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->ok);
}

TEST_F(ShellTest, MalformedChannelMessagesAreAnsweredOnceWithAFailure) {
  // Each message misses one rule of the envelope: not JSON, not an object, no "cmd", "cmd" not a
  // text, or "bytes" not a boolean.
  for (const char* message : {"not json", "[]", "\"echo\"", R"({"args":{"key":"a"}})", R"({"cmd":5})",
                              R"({"cmd":"echo","bytes":1,"args":{"key":"a"}})",
                              R"({"cmd":"echo","bytes":"yes","args":{"key":"a"}})"}) {
    std::optional<PageAnswer> a;
    ASSERT_NO_THROW(a = app->send_message(message)) << message;
    ASSERT_TRUE(a) << message << ": no answer";
    EXPECT_FALSE(a->ok) << message;
    EXPECT_EQ(a->text, "malformed command message") << message;
  }
  // "bytes": false passes, so the failures above come from the type of "bytes", not from its
  // presence.
  auto plain = app->send_message(R"({"cmd":"echo","bytes":false,"args":{"key":"a"}})");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->ok) << plain->text;
}

// A message nested `levels` deep in all, its envelope and the arguments object included.
std::string nested_message(int levels, const std::string& key = "a") {
  // Envelope and arguments object are two levels, and the rest are arrays. For levels = 5: three
  // arrays, giving {"cmd":…,"args":{…,"deep":[[[]]]}}.
  int arrays = levels - 2;
  return R"({"cmd":"echo","args":{"key":")" + key + R"(","deep":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}}";
}

TEST_F(ShellTest, MessagesNestedBeyondTheLimitAreMalformedAndNeverWalkedRecursively) {
  struct Case {
    const char* what;
    std::string message;
    bool ok;
  };
  // The 85,000-level cases must be rejected as malformed without throwing and still answered. The
  // last case puts 100,000 '[' inside a text, which the depth count must skip.
  const Case cases[] = {
      {"at the limit", nested_message(kMaxMessageDepth), true},
      {"one level more", nested_message(kMaxMessageDepth + 1), false},
      {"85,000 levels", nested_message(85000), false},
      {"85,000 levels of objects", R"({"cmd":"echo","args":{"key":"a","deep":)" + [] {
         std::string s;
         for (int i = 0; i < 85000; ++i) s += R"({"d":)";
         return s + "1" + std::string(85000, '}');
       }() + "}}",
       false},
      {"brackets inside texts do not count", nested_message(3, std::string(100000, '[')), true},
  };
  for (const auto& c : cases) {
    std::optional<PageAnswer> a;
    ASSERT_NO_THROW(a = app->send_message(c.message)) << c.what;
    ASSERT_TRUE(a) << c.what << ": no answer";
    EXPECT_EQ(a->ok, c.ok) << c.what << ": " << a->text.substr(0, 80);
    if (!c.ok) {
      EXPECT_EQ(a->text, "malformed command message") << c.what;
    }
  }
}

TEST_F(ShellTest, EachRequestIsAnsweredExactlyOnce) {
  auto a = app->invoke("twice");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  // Only the first answer reaches the page; the later resolve and reject are dropped.
  EXPECT_EQ(a->text, "1");
  auto d = app->invoke("dropped");
  ASSERT_TRUE(d) << "a request dropped unanswered still gets one answer";
  // A request the handler claimed but never answered still gets a failing answer.
  EXPECT_FALSE(d->ok);
}

TEST_F(ShellTest, WorkerAnswersReachThePageOnTheUiThread) {
  std::thread::id reply_thread;
  int replies = 0;
  // The reply callback runs only when the UI thread's queued work runs, hence settle() below.
  app->handle().page_message("main", R"({"cmd":"on_worker","args":{}})", [&](bool ok, const std::string& text) {
    reply_thread = std::this_thread::get_id();
    ++replies;
    EXPECT_TRUE(ok);
    EXPECT_EQ(text, "\"done\"");
  });
  app->settle();
  EXPECT_EQ(replies, 1);
  EXPECT_NE(worker_thread, std::this_thread::get_id()) << "the task ran on a worker";
  EXPECT_EQ(reply_thread, std::this_thread::get_id()) << "the answer came back on the UI thread";
}

TEST_F(ShellTest, StatesAreLookedUpByTypeAndRegisteredOnce) {
  // The Counter managed in SetUp is found by its type alone.
  EXPECT_NE(app->handle().state<Counter>(), nullptr);
  auto a = app->invoke("needs_missing_state");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_NE(a->text.find("parameter `state`"), std::string::npos);

  // A registry of its own, so the second registration of Counter throws without touching the app.
  StateRegistry r;
  r.manage(std::make_shared<Counter>());
  try {
    r.manage(std::make_shared<Counter>());
    FAIL() << "a second registration must be fatal";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("Counter` is already managed"), std::string::npos) << e.what();
  }
}

TEST_F(ShellTest, BuiltinsOtherThanListenAndUnlistenAreRefusedByName) {
  // event.emit is refused although it shares the event namespace with the two granted calls.
  for (const char* name : {"window.set_title", "path.resolve_directory", "event.emit", "x.y"}) {
    auto a = app->invoke(name, {{"event", "x"}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_NE(a->text.find(name), std::string::npos) << a->text;
  }
}

TEST_F(ShellTest, ListenersReceiveEmittedEventsUntilUnlistened) {
  // 7 and 8 are the page's handler numbers. The answer is the listener's id as decimal text,
  // distinct per listener.
  auto l1 = app->invoke("event.listen", {{"event", "vl://lock-vault"}, {"target", {{"kind", "Any"}}}, {"handler", 7}});
  auto l2 = app->invoke("event.listen", {{"event", "other"}, {"target", {{"kind", "Any"}}}, {"handler", 8}});
  ASSERT_TRUE(l1 && l1->ok && l2 && l2->ok);
  std::uint64_t id1 = std::stoull(l1->text);
  EXPECT_NE(l1->text, l2->text);

  // Emitted on the UI thread, the event is delivered at once: one delivery before any settle().
  ASSERT_TRUE(app->handle().emit_event("vl://lock-vault", "minimized").ok());
  ASSERT_EQ(app->delivered.size(), 1u);
  EXPECT_EQ(app->delivered[0].handler, 7u);
  // The delivered message carries the event name, the listener's id and the payload.
  EXPECT_EQ(app->delivered[0].message,
            (nlohmann::json{{"event", "vl://lock-vault"}, {"id", id1}, {"payload", "minimized"}}));

  // Emitting from another thread is delivered on the UI thread.
  std::thread([&] { (void)app->handle().emit_event("other", 3); }).join();
  // Emitted from another thread, the event waits on the UI thread's queue and is delivered only
  // after settle().
  EXPECT_EQ(app->delivered.size(), 1u);
  app->settle();
  ASSERT_EQ(app->delivered.size(), 2u);
  EXPECT_EQ(app->delivered[1].handler, 8u);

  // Unlistening answers JSON null, and the next emit reaches no one.
  auto u = app->invoke("event.unlisten", {{"event", "vl://lock-vault"}, {"eventId", id1}});
  ASSERT_TRUE(u && u->ok);
  EXPECT_EQ(u->text, "null");
  (void)app->handle().emit_event("vl://lock-vault", "minimized");
  EXPECT_EQ(app->delivered.size(), 2u);

  // Resetting the page drops all its listeners.
  app->handle().page_reset();
  (void)app->handle().emit_event("other", 1);
  EXPECT_EQ(app->delivered.size(), 2u) << "a replaced page has no listeners";
}

TEST_F(ShellTest, EventNamesAreValidated) {
  struct Case {
    const char* name;
    bool valid;
  };
  // Letters, digits and _ : / - pass; empty names, spaces, dots and non-ASCII letters fail.
  const Case cases[] = {{"vl://lock-vault", true}, {"a_b:C/9-x", true}, {"", false},
                        {"with space", false},     {"dot.name", false},  {"è", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
    // emit_event applies the same check as is_valid_event_name.
    EXPECT_EQ(app->handle().emit_event(c.name, nullptr).ok(), c.valid) << c.name;
  }
  auto a = app->invoke("event.listen", {{"event", "bad name"}, {"handler", 1}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  // The handler must be a number; the text "1" is refused.
  auto b = app->invoke("event.listen", {{"event", "ok"}, {"handler", "1"}});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->ok);
}

TEST_F(ShellTest, WindowEventsReachEveryHandler) {
  // Events are fired at the window labelled "main".
  app->fire(WindowEventKind::FocusLost);
  app->fire(WindowEventKind::Resized);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "main");
  EXPECT_EQ(seen[0].second, WindowEventKind::FocusLost);
}

TEST(UserFolder, FollowsXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expect;  // nullptr: an error
  };
  // XDG_CONFIG_HOME is used only when absolute. Empty, relative or unset falls back to HOME plus
  // ".config". With neither set, the result is an error.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/id.app"},
      {"", "/home/u", "/home/u/.config/id.app"},
      {"relative/cfg", "/home/u", "/home/u/.config/id.app"},
      {nullptr, "/home/u", "/home/u/.config/id.app"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // HOME gets the home value; any other name gets the XDG value.
    auto env = [&](const char* name) -> const char* {
      return std::string_view(name) == "HOME" ? c.home : c.xdg;
    };
    auto r = user_folder("id.app", "XDG_CONFIG_HOME", ".config", env);
    if (c.expect) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), c.expect);
    } else {
      EXPECT_FALSE(r.ok());
    }
  }
}

TEST(FakeRun, SetupFailureIsFatal) {
  FakeApp app(app_builder_new(), test_context());
  app.setup_failure = "cannot open display";
  try {
    // The setup failure comes out as a FatalError prefixed "Failed to setup app: ".
    app.run();
    FAIL();
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to setup app: cannot open display");
  }
}

}  // namespace
}  // namespace velmora
