// The PIN and integration commands through the command channel (in-process shell).

#include "commands/pin_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "commands/dispatcher.h"
#include "commands/integrations.h"
#include "commands/pin.h"
#include "shell/fake_backend.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test gets an in-process app whose commands go through dispatch_command and whose managed
// state is the fixture's SecurityState. The tests read the failed-attempt counter through
// counter() and expect it to reflect what the commands did.
class PinCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both keystore calls run before the app is built, so every test starts from the file under
    // its own root rather than from keystore state left by an earlier test.
    keystore_use_secret_service(false);
    keystore_forget_for_test();
    // The process id and a random_device draw keep parallel or repeated runs from sharing a
    // folder. TearDown removes the whole tree.
    root = fs::temp_directory_path() / ("velmora-pin-commands-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    // config_home is kept as a member so the pointer from c_str() that the environment lambda
    // hands out stays valid as long as the fixture lives.
    config_home = root.string();
    AppBuilder b = app_builder_new();
    b.manage_state(security);
    b.set_command_handler(dispatch_command);
    AppContext ctx;
    // The identifier becomes the folder under the config home, which is why the tests look for the
    // keystore at root / "com.example.pin" / kKeystoreFileName.
    ctx.identifier = "com.example.pin";
    app = std::make_unique<FakeApp>(std::move(b), ctx);
    // Only XDG_CONFIG_HOME is answered and every other variable reads as unset (nullptr), so the
    // app's config dir always resolves under root.
    app->handle().set_env_for_test([this](const char* name) -> const char* {
      return std::string_view(name) == "XDG_CONFIG_HOME" ? config_home.c_str() : nullptr;
    });
  }
  void TearDown() override { fs::remove_all(root); }

  // A missing answer fails the test and is replaced by a not-ok answer, so the caller's later
  // checks fail visibly instead of dereferencing an empty result.
  PageAnswer call(const std::string& name, const nlohmann::json& args) {
    auto a = app->invoke(name, args);
    EXPECT_TRUE(a) << name << " was not answered";
    return a.value_or(PageAnswer{false, "<no answer>"});
  }
  std::uint32_t counter() { return *security->failed_attempts.lock(); }

  fs::path root;
  std::string config_home;
  std::shared_ptr<SecurityState> security = std::make_shared<SecurityState>();
  // app is declared last, so it is destroyed before config_home and security, which its
  // environment lambda and its managed state refer to.
  std::unique_ptr<FakeApp> app;
};

TEST_F(PinCommandsTest, SetStatusAndVerifyAnswerJson) {
  auto status = call("vault_pin_status", nlohmann::json::object());
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.text, R"({"has_pin":false,"biometric_available":false,"failed_attempts":0})");

  // The PIN is trimmed before the six-digit check, the unknown "extra" argument is ignored, and a
  // successful set answers the JSON text null.
  auto set = call("vault_pin_set", {{"pin", " 123456 "}, {"extra", true}});
  EXPECT_TRUE(set.ok) << set.text;
  EXPECT_EQ(set.text, "null");

  auto wrong = call("vault_pin_verify", {{"pin", "000000"}});
  EXPECT_TRUE(wrong.ok);
  // Five attempts are allowed, so the first wrong PIN leaves 5 - 1 = 4. The next status shows the
  // counter at 1, and the right PIN with a trailing newline resets remaining_attempts to 5.
  EXPECT_EQ(wrong.text, R"({"valid":false,"remaining_attempts":4,"wiped":false})");
  EXPECT_EQ(call("vault_pin_status", {}).text, R"({"has_pin":true,"biometric_available":false,"failed_attempts":1})");
  EXPECT_EQ(call("vault_pin_verify", {{"pin", "123456\n"}}).text, R"({"valid":true,"remaining_attempts":5,"wiped":false})");

  auto too_short = call("vault_pin_set", {{"pin", "12345"}});
  EXPECT_FALSE(too_short.ok);
  EXPECT_EQ(too_short.text, kPinTooShortText);
}

// A missing or mistyped argument stops the command before its body: nothing is stored or counted.
TEST_F(PinCommandsTest, ArgumentFailuresRunNoBody) {
  ASSERT_TRUE(call("vault_pin_set", {{"pin", "123456"}}).ok);
  // The salt is read straight from the file so the last check can show that no failing case re-set
  // the PIN, which would draw a new salt.
  const auto salt = load_keystore(root / "com.example.pin" / kKeystoreFileName).value().at(kPinSaltKey);
  ASSERT_EQ(call("vault_pin_verify", {{"pin", "999999"}}).text, R"({"valid":false,"remaining_attempts":4,"wiped":false})");

  struct Case {
    const char* cmd;
    nlohmann::json args;
  };
  // Cases cover a missing key, a key with the wrong case ("PIN"), a number or null where a string
  // is needed, a missing reason, a missing body or title, and a non-string url.
  const Case cases[] = {
      {"vault_pin_set", nlohmann::json::object()},
      {"vault_pin_set", {{"PIN", "654321"}}},
      {"vault_pin_verify", {{"pin", 999999}}},
      {"vault_pin_verify", {{"pin", nullptr}}},
      {"biometric_authenticate", nlohmann::json::object()},
      {"send_native_notification", {{"title", "t"}}},
      {"send_native_notification", {{"body", "b"}}},
      {"open_external_url", {{"url", 1}}},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
    EXPECT_FALSE(a.text.empty());
  }
  // The counter is still 1 from the single wrong PIN above, so no case reached the verify body.
  EXPECT_EQ(counter(), 1u);
  EXPECT_EQ(load_keystore(root / "com.example.pin" / kKeystoreFileName).value().at(kPinSaltKey), salt);
}

// A store that cannot be read now (here its path is a folder) answers every store and PIN
// command with the cause; nothing is counted and the folder is left as it is.
TEST_F(PinCommandsTest, EveryStoreCommandAnswersWhenTheStoreCannotBeRead) {
  ASSERT_TRUE(call("vault_pin_set", {{"pin", "123456"}}).ok);
  const fs::path file = root / "com.example.pin" / kKeystoreFileName;
  fs::remove(file);
  fs::create_directories(file / "inside");
  // After the file is swapped for a folder, forgetting again makes the next command read the path
  // as it is now.
  keystore_forget_for_test();

  struct Case {
    const char* cmd;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"secure_store_get", {{"key", "session"}}},
      {"secure_store_set", {{"key", "session"}, {"value", "v"}}},
      {"secure_store_delete", {{"key", "session"}}},
      {"vault_pin_status", nlohmann::json::object()},
      {"vault_pin_set", {{"pin", "654321"}}},
      {"vault_pin_verify", {{"pin", "000000"}}},
  };
  for (const auto& c : cases) {
    auto a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " answered " << a.text;
    EXPECT_NE(a.text.find("Is a directory"), std::string::npos) << c.cmd << ": " << a.text;
  }
  EXPECT_EQ(counter(), 0u);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

// In this shell the prompt cannot be shown, so the command still answers ok with "false" and
// leaves the preset counter of 2 untouched.
TEST_F(PinCommandsTest, ConsentPromptRunsOnAWorkerAndIsUnavailableHere) {
  *security->failed_attempts.lock() = 2;
  auto a = call("biometric_authenticate", {{"reason", "Sblocca il vault"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "false");
  EXPECT_EQ(counter(), 2u);
}

TEST_F(PinCommandsTest, OnlyHttpsLinksAreOpened) {
  auto a = call("open_external_url", {{"url", "http://velmora.test"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, kHttpsOnlyText);
}

// Without manage_state, a PIN command answers an error whose text names SecurityState rather than
// running without a counter.
TEST(PinCommandsWithoutState, UnregisteredStateIsReported) {
  AppBuilder b = app_builder_new();
  b.set_command_handler(dispatch_command);
  AppContext ctx;
  ctx.identifier = "com.example.pin.nostate";
  FakeApp app(std::move(b), ctx);
  auto a = app.invoke("vault_pin_verify", {{"pin", "123456"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_NE(a->text.find("SecurityState"), std::string::npos) << a->text;
}

}  // namespace
}  // namespace velmora
