// The secure store against a real Secret Service: gnome-keyring on a private session bus (the
// test runs under dbus-run-session and starts, locks, restarts and unlocks the daemon itself,
// with its keyrings in a private folder).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/keystore.h"
#include "commands/tests/store_test_support.h"
#include "util/test_wait.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "keyring-test-password";

// Whether some process owns the Secret Service's name on the bus (asked without starting one).
bool secret_service_owned() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// Runs gnome-keyring-daemon in place of any running one; `unlock` gives it the password. The
// daemon may still be taking its name on the bus when the command returns; a Secret Service call
// made before that would have the bus start another daemon (with the bus's own home folder and
// no password), so this waits until the name has an owner.
void start_daemon(bool unlock) {
  std::string cmd = "gnome-keyring-daemon --replace --components=secrets --daemonize";
  if (unlock) cmd += " --unlock";
  cmd += " >/dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  if (unlock) std::fputs(kPassword, p);
  ASSERT_EQ(::pclose(p), 0) << cmd;
  testing::wait_until(secret_service_owned, "the keyring daemon to take its name on the bus",
                      std::chrono::milliseconds(20));
}

// The default collection's lock state as the Secret Service reports it, or nothing.
std::optional<bool> default_locked() {
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return std::nullopt;
  SecretCollection* def =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  std::optional<bool> locked;
  if (def) {
    locked = secret_collection_get_locked(def);
    g_object_unref(def);
  }
  g_object_unref(service);
  return locked;
}

void wait_for_lock_state(bool locked) {
  testing::wait_until([locked] { return default_locked() == std::optional<bool>(locked); },
                      locked ? "the keyring to be locked" : "the keyring to be unlocked", std::chrono::milliseconds(50));
}

// Locks the default collection through the Secret Service's Lock method.
void lock_keyring() {
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* def =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(def, nullptr);
  GList* objects = g_list_append(nullptr, def);
  GError* err = nullptr;
  secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(def);
  g_object_unref(service);
  ASSERT_EQ(err, nullptr) << err->message;
  wait_for_lock_state(true);
}

void unlock_keyring() {
  start_daemon(true);
  wait_for_lock_state(false);
}

class KeyringStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    root_ = fs::temp_directory_path() /
            ("velmora-keyring-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root_ / "data");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    unlock_keyring();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    keystore_use_secret_service(true);
    keystore_forget_for_test();
    unlock_keyring();
    app.dir = root_ / ("config-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    file = app.dir / kKeystoreFileName;
  }

  std::optional<std::string> get(const std::string& k) { return store_get(app, k); }
  void set(const std::string& k, const std::string& v) { store_set(app, k, v); }
  std::string record() { return nlohmann::json::parse(read_bytes(file)).value(kKeystoreSealedWithKey, ""); }
  bool only_store_files() {
    for (auto& e : fs::directory_iterator(app.dir)) {
      const auto name = e.path().filename().string();
      if (name != kKeystoreFileName && name != ".vl_keystore.lock") return false;
    }
    return true;
  }

  // Every store command refuses with `cause`; nothing is written, set aside or made.
  void expect_closed(const std::string& cause, const std::string& file_before) {
    auto got = secure_store_get(app, "session");
    ASSERT_FALSE(got.ok()) << "read as " << (got.value() ? *got.value() : "absent");
    EXPECT_NE(got.error().find(cause), std::string::npos) << got.error();
    for (auto st : {secure_store_set(app, "session", "new"), secure_store_set(app, "fresh", "x"),
                    secure_store_delete(app, "credentials")}) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), got.error());
    }
    EXPECT_EQ(get("absent-key"), std::nullopt) << "a key the store lacks is still absent";
    EXPECT_EQ(read_bytes(file), file_before);
    EXPECT_TRUE(only_store_files()) << "no key file, no set-aside copy, no temporary file";
  }

  static fs::path root_;
  FixedConfigDir app;
  fs::path file;
};

fs::path KeyringStoreTest::root_;

TEST_F(KeyringStoreTest, ALockedKeyringNeverLosesAStoredValue) {
  const std::pair<std::string, std::string> values[] = {
      {"session", R"({"accessToken":"tok"})"},
      {"credentials", R"({"email":"a@b.it","password":"pw"})"},
      {"pqc_keys", R"({"kemSecretKey":"AAAA"})"},
  };
  for (const auto& [k, v] : values) set(k, v);
  EXPECT_EQ(record(), "secret-service");
  EXPECT_TRUE(only_store_files()) << "the key is in the keyring, not in a file";
  const std::string before = read_bytes(file);

  // Locked while running, then a new start with it locked, then a restarted daemon that has not
  // been unlocked (its items are not even listed).
  lock_keyring();
  keystore_forget_for_test();
  ::testing::internal::CaptureStderr();
  expect_closed("bloccato", before);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("locked"), std::string::npos) << said;
  EXPECT_EQ(said.find("no Secret Service"), std::string::npos) << said;

  start_daemon(false);
  wait_for_lock_state(true);
  keystore_forget_for_test();
  expect_closed("bloccato", before);

  unlock_keyring();
  keystore_forget_for_test();
  for (const auto& [k, v] : values) EXPECT_EQ(get(k), v) << k;
  set("node_identity", "n1");
  EXPECT_EQ(record(), "secret-service");
  EXPECT_TRUE(only_store_files());
  keystore_forget_for_test();
  for (const auto& [k, v] : values) EXPECT_EQ(get(k), v) << k;
  EXPECT_EQ(get("node_identity"), "n1");
}

TEST_F(KeyringStoreTest, AnUnreachableKeyringIsSaidSoAndKeepsTheStore) {
  set("session", "s1");
  const std::string before = read_bytes(file);
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_RUNTIME_DIR", (root_ / "no-bus").c_str(), 1);
  keystore_forget_for_test();
  expect_closed("non è raggiungibile", before);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  keystore_forget_for_test();
  EXPECT_EQ(get("session"), "s1");
}

// A store that holds nothing sealed yet may start under a locked keyring: its key then goes to a
// key file, the store records that, and the line on standard error says why.
TEST_F(KeyringStoreTest, ANewStoreUnderALockedKeyringUsesAKeyFileAndSaysWhy) {
  lock_keyring();
  ::testing::internal::CaptureStderr();
  set("session", "s1");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("keyring is locked"), std::string::npos) << said;
  EXPECT_TRUE(fs::exists(app.dir / "vl_keystore.key"));
  EXPECT_EQ(record(), "key-file");
  unlock_keyring();
  keystore_forget_for_test();
  EXPECT_EQ(get("session"), "s1");
  set("credentials", "c1");
  EXPECT_EQ(record(), "key-file");
}

}  // namespace
}  // namespace velmora
