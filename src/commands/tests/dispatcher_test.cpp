/*
 * Tests the command dispatcher through a fake app. The real table's rows must be unique,
 * exact-name only and able to answer for themselves. The secure-store commands must round-trip
 * through the channel, argument failures must stop a command before its body writes anything,
 * worker rows must run off the UI thread, and a throwing body must still be answered. Each test
 * gets a fresh config home under the temporary directory, handed to the app through an environment
 * lookup that answers only XDG_CONFIG_HOME, and it sets the keystore's Secret Service switch off
 * first.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <set>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/keystore.h"
#include "shell/fake_backend.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The identifier becomes the app's folder under the config home; the argument test looks for the
// store file there.
AppContext test_context() {
  AppContext ctx;
  ctx.identifier = "com.example.dispatch";
  return ctx;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keystore_use_secret_service(false);
    // The process id plus a random number keeps parallel or repeated runs from sharing a folder.
    root = fs::temp_directory_path() / ("velmora-dispatch-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    config_home = root.string();
    AppBuilder b = app_builder_new();
    b.set_command_handler(dispatch_command);
    app = std::make_unique<FakeApp>(std::move(b), test_context());
    // Every other variable reads as unset. config_home is a member, so the pointer handed back
    // stays valid for the whole test.
    app->handle().set_env_for_test([this](const char* name) -> const char* {
      return std::string_view(name) == "XDG_CONFIG_HOME" ? config_home.c_str() : nullptr;
    });
  }
  // Removes the store, its key file and anything else the commands wrote.
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  std::string config_home;
  std::unique_ptr<FakeApp> app;
};

TEST_F(DispatcherTest, EveryRowIsServedByItsExactNameOnly) {
  std::set<std::string_view> rows;
  for (const auto& row : command_table()) {
    EXPECT_TRUE(rows.insert(row.name).second) << "duplicate row " << row.name;
    EXPECT_FALSE(is_builtin_command(row.name)) << row.name;
    // Only biometric_authenticate may run on the worker pool; every other row runs on the UI
    // thread.
    EXPECT_EQ(row.runs_on == RunsOn::WorkerPool, row.name == "biometric_authenticate") << row.name;
    // Reached by its name, a command answers for itself (here mostly its own argument error).
    auto a = app->invoke(std::string(row.name), nlohmann::json::object());
    // Called with empty arguments, a row should fail on its own argument check, not with the
    // dispatcher's "not found" text.
    ASSERT_TRUE(a) << row.name;
    EXPECT_NE(a->text, "command " + std::string(row.name) + " not found");
  }
  // This is the number of rows in the real table, so adding or removing a command means updating
  // it.
  EXPECT_EQ(rows.size(), 15u);
  // These differ from a real name only by case, surrounding spaces or a missing suffix; each must
  // be refused, which shows names are matched exactly.
  for (const char* near : {"Secure_store_get", "secure_store_get ", " secure_store_get", "SECURE_STORE_GET", "secure_store"}) {
    auto a = app->invoke(near, {{"key", "k"}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->text, std::string("command ") + near + " not found");
  }
}

// The page's word that it let go of much memory reaches the web view, and is answered.
TEST_F(DispatcherTest, MemoryFreedHasTheWebViewGiveBack) {
  // The extra argument is ignored. The fake app counts how often the web view was asked to give
  // memory back, so the expected count is exactly 1.
  auto a = app->invoke("memory_freed", {{"unread", true}});
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok) << a->text;
  EXPECT_EQ(a->text, "null");
  EXPECT_EQ(app->memory_given_back, 1);
}

TEST_F(DispatcherTest, SecureStoreThroughTheChannel) {
  // The unknown "extra" argument does not make the call fail. The quote and line feed in the value
  // test that it is escaped on the way back.
  auto set = app->invoke("secure_store_set", {{"key", "session"}, {"value", "tok \"x\"\n"}, {"extra", 1}});
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ok) << set->text;
  EXPECT_EQ(set->text, "null");
  auto get = app->invoke("secure_store_get", {{"key", "session"}});
  ASSERT_TRUE(get && get->ok);
  EXPECT_EQ(get->text, R"("tok \"x\"\n")");
  auto del = app->invoke("secure_store_delete", {{"key", "session"}});
  ASSERT_TRUE(del && del->ok);
  auto gone = app->invoke("secure_store_get", {{"key", "session"}});
  ASSERT_TRUE(gone && gone->ok);
  // A deleted key reads back as JSON null, not as an error.
  EXPECT_EQ(gone->text, "null");
}

TEST_F(DispatcherTest, ArgumentFailuresStopTheCommandBeforeItsBody) {
  // Nothing in these cases may create the store file; that is how the test shows the body never
  // ran.
  fs::path file = root / "com.example.dispatch" / kKeystoreFileName;
  struct Case {
    const char* cmd;
    nlohmann::json args;
    const char* key;
  };
  const Case cases[] = {
      {"secure_store_set", {{"value", "v"}}, "key"},
      {"secure_store_set", {{"key", "k"}}, "value"},
      {"secure_store_set", {{"key", "k"}, {"value", 5}}, "value"},
      {"secure_store_delete", {{"key", nullptr}}, "key"},
      {"secure_store_get", nlohmann::json::object(), "key"},
  };
  for (const auto& c : cases) {
    auto a = app->invoke(c.cmd, c.args);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok) << c.cmd;
    // The error text must name both the command and the missing or mistyped argument, in
    // backticks.
    EXPECT_NE(a->text.find(c.cmd), std::string::npos) << a->text;
    EXPECT_NE(a->text.find(std::string("`") + c.key + "`"), std::string::npos) << a->text;
    EXPECT_FALSE(fs::exists(file)) << c.cmd << ": the body did not run";
  }
  // A request with raw bytes instead of a JSON argument object is refused as well, again before
  // any file exists.
  auto raw = app->invoke_bytes("secure_store_set");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->ok);
  EXPECT_FALSE(fs::exists(file));
}

// Echoes its argument with a tag for the thread it ran on, so the test can see where the row
// actually ran.
Result<JsonText> worker_body(CommandRequest& req) {
  auto reason = req.text_arg("reason");
  if (!reason) return Error{reason.error()};
  return json_text(reason.value() + (req.app().on_ui_thread() ? "@ui" : "@worker"));
}

TEST_F(DispatcherTest, WorkerRowsRunOnThePoolAndAnswerForThemselves) {
  const CommandRow table[] = {{"on_pool", RunsOn::WorkerPool, worker_body}};
  AppBuilder b = app_builder_new();
  // The handler uses a one-row local table instead of the real one.
  b.set_command_handler([&](const RequestPtr& r) { return dispatch_from(table, r); });
  FakeApp pool_app(std::move(b), test_context());

  auto ok = pool_app.invoke("on_pool", {{"reason", "r"}});
  ASSERT_TRUE(ok && ok->ok);
  EXPECT_EQ(ok->text, "\"r@worker\"");
  auto bad = pool_app.invoke("on_pool", {{"reason", 1}});
  ASSERT_TRUE(bad);
  // The argument error comes from inside the body, so it too is answered from the worker.
  EXPECT_FALSE(bad->ok) << "argument failures are answered from the worker too";

  // Two calls in a row become two tasks, each answered once.
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    // Sends two page messages before settling, so both tasks are queued together; each one must
    // answer exactly once.
    pool_app.handle().page_message("main", R"({"cmd":"on_pool","args":{"reason":"n"}})",
                                   [&](bool, const std::string& t) { answers.push_back(t); });
  }
  pool_app.settle();
  EXPECT_EQ(answers.size(), 2u);

  // Unknown names are left to the channel, untouched.
  auto request = std::make_shared<CommandRequest>(pool_app.handle(), "nope", nlohmann::json::object(),
                                                  [](bool, const std::string&) {});
  // An unknown name returns false and leaves the request unanswered, so the channel can answer it
  // itself.
  EXPECT_FALSE(dispatch_from(table, request));
  EXPECT_FALSE(request->answered());
  // Answers the request here because the dispatcher left it open.
  request->reject("done");
}

Result<JsonText> throwing_body(CommandRequest&) { throw std::runtime_error("disk on fire"); }

// A body that ends by an exception still answers, on the UI thread and on the pool.
TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredWithItsText) {
  // Uses one throwing row per kind of thread, so both the UI path and the pool path are checked.
  const CommandRow table[] = {{"on_ui", RunsOn::UiThread, throwing_body}, {"on_pool", RunsOn::WorkerPool, throwing_body}};
  AppBuilder b = app_builder_new();
  b.set_command_handler([&](const RequestPtr& r) { return dispatch_from(table, r); });
  FakeApp throwing_app(std::move(b), test_context());
  for (const char* name : {"on_ui", "on_pool"}) {
    auto a = throwing_app.invoke(name);
    ASSERT_TRUE(a) << name << " was not answered";
    EXPECT_FALSE(a->ok);
    // The answer has the form "command <name> failed: " followed by the exception's text.
    EXPECT_EQ(a->text, std::string("command ") + name + " failed: disk on fire");
  }
}

}  // namespace
}  // namespace velmora
