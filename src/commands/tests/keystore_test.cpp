#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "commands/keystore.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class FolderSource : public ConfigDirSource {
 public:
  Result<fs::path> app_config_dir() const override {
    if (error) return Error{*error};
    return dir;
  }
  fs::path dir;
  std::optional<std::string> error;
};

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keystore_use_secret_service(false);
    root = fs::temp_directory_path() / ("velmora-ks-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    app.dir = root / "config" / "com.example.app";
    file = app.dir / kKeystoreFileName;
  }
  void TearDown() override { fs::remove_all(root); }

  std::optional<std::string> get(const std::string& k) {
    auto r = secure_store_get(app, k);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : std::nullopt;
  }
  void set(const std::string& k, const std::string& v) {
    auto st = secure_store_set(app, k, v);
    ASSERT_TRUE(st.ok()) << st.error();
  }
  std::vector<fs::path> set_aside_files() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(app.dir)) {
      if (e.path().filename().string().starts_with("vl_keystore.json.broken-")) out.push_back(e.path());
    }
    return out;
  }

  fs::path root;
  fs::path file;
  FolderSource app;
};

TEST(KeystoreWrittenForm, IndentsEscapesAndKeepsUtf8) {
  struct Case {
    Keystore store;
    std::string text;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{{"a", "b"}}, "{\n  \"a\": \"b\"\n}"},
      {{{"a", "1"}, {"b", "2"}}, "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"},
      {{{"q", "\"\\/"}}, "{\n  \"q\": \"\\\"\\\\/\"\n}"},
      {{{"c", "\b\t\n\f\r"}}, "{\n  \"c\": \"\\b\\t\\n\\f\\r\"\n}"},
      {{{"u", std::string("\x01\x1f\x7f", 3)}}, "{\n  \"u\": \"\\u0001\\u001f\x7f\"\n}"},
      {{{"città", "日本 ✓"}}, "{\n  \"città\": \"日本 ✓\"\n}"},
      {{{"", ""}}, "{\n  \"\": \"\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(keystore_written_form(c.store), c.text);
}

TEST_F(KeystoreTest, RoundTripsExactValuesAndNeverWritesThemInClear) {
  const std::pair<std::string, std::string> values[] = {
      {"credentials", R"({"email":"a@b.it","password":"hunter2-Secret!"})"},
      {"quotes", "say \"hi\" \\ back\\slash"},
      {"lines", "one\ntwo\r\nthree\ttab"},
      {"unicode", "Perché 日本語 🙂"},
      {"empty", ""},
      {"", "empty key"},
  };
  for (const auto& [k, v] : values) set(k, v);
  for (const auto& [k, v] : values) EXPECT_EQ(get(k), v) << k;

  std::string on_disk = read_bytes(file);
  for (const char* secret : {"hunter2", "a@b.it", "Perché", "three", "back"}) {
    EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret << " is in the file in clear";
  }
  // Still one flat object of texts, every value sealed.
  auto doc = nlohmann::json::parse(on_disk);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), std::size(values));
  for (auto& [k, v] : doc.items()) EXPECT_TRUE(v.get<std::string>().starts_with("vlenc:v1:")) << k;
  EXPECT_EQ(on_disk.back(), '}');
}

TEST_F(KeystoreTest, FileAndFolderAreTheUsersAlone) {
  set("session", "token");
  auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(app.dir), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(app.dir / "vl_keystore.key"), 0600u);
}

TEST_F(KeystoreTest, MissingFileEdgeCases) {
  EXPECT_EQ(get("x"), std::nullopt);
  EXPECT_FALSE(fs::exists(file)) << "reading creates no file";
  ASSERT_TRUE(secure_store_delete(app, "x").ok());
  EXPECT_EQ(read_bytes(file), "{}");

  set("k", "first");
  set("k", "second");
  EXPECT_EQ(get("k"), "second");
  set("empty", "");
  EXPECT_EQ(get("empty"), std::optional<std::string>(""));
  ASSERT_TRUE(secure_store_delete(app, "k").ok());
  EXPECT_EQ(get("k"), std::nullopt);
  EXPECT_EQ(get("empty"), std::optional<std::string>(""));
}

TEST_F(KeystoreTest, MalformedFilesReadEmptyAndAreKeptAsideBeforeTheFirstWrite) {
  const std::pair<const char*, std::string> cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"a\": \"b\"}"},
      {"number value", R"({"a": 1})"},
      {"nested object", R"({"a": {"b": "c"}})"},
      {"array", R"(["a"])"},
      {"trailing content", R"({"a": "b"} x)"},
      {"invalid UTF-8", "{\"a\": \"\xC3\x28\"}"},
      {"truncated", R"({"a": "b")"},
      {"empty file", ""},
  };
  for (const auto& [what, bytes] : cases) {
    fs::remove_all(app.dir);
    fs::create_directories(app.dir);
    write_bytes(file, bytes);
    EXPECT_EQ(get("a"), std::nullopt) << what;
    EXPECT_TRUE(load_keystore(file).empty()) << what;
    set("new", "value");
    EXPECT_EQ(get("new"), "value") << what;
    auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u) << what;
    EXPECT_EQ(read_bytes(aside[0]), bytes) << what << ": the old file is kept byte for byte";
    set("again", "value");
    EXPECT_EQ(set_aside_files().size(), 1u) << what << ": a sound file is not set aside";
  }
}

TEST_F(KeystoreTest, PlainValuesOfAnOlderFileReadAndAreSealedAtTheNextWrite) {
  fs::create_directories(app.dir);
  write_bytes(file, "{\n  \"session\": \"{\\\"accessToken\\\":\\\"tok-123\\\"}\",\n  \"vault_pin_salt\": \"00ff\"\n}");
  EXPECT_EQ(get("session"), R"({"accessToken":"tok-123"})");
  EXPECT_EQ(load_keystore(file).at("vault_pin_salt"), "00ff");
  set("other", "x");
  EXPECT_EQ(read_bytes(file).find("tok-123"), std::string::npos);
  EXPECT_EQ(get("session"), R"({"accessToken":"tok-123"})");
  EXPECT_EQ(get("vault_pin_salt"), "00ff");
  EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(KeystoreTest, SealedValuesThatDoNotOpenReadAbsentAndTheFileIsKept) {
  set("session", "s1");
  set("credentials", "c1");
  auto doc = nlohmann::json::parse(read_bytes(file));
  // A sealed value moved under another key does not open there.
  doc["session"] = doc["credentials"];
  std::string swapped = doc.dump(2);
  write_bytes(file, swapped);
  EXPECT_EQ(get("session"), std::nullopt);
  EXPECT_EQ(get("credentials"), "c1");
  set("x", "y");
  auto aside = set_aside_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_bytes(aside[0]), swapped);
  EXPECT_EQ(get("credentials"), "c1");
}

TEST_F(KeystoreTest, AWriteStoppedHalfwayLeavesTheOldFileWhole) {
  set("session", "old");
  std::string before = read_bytes(file);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    keystore_set_before_rename_hook_for_test([] { ::_exit(3); });
    (void)secure_store_set(app, "session", "new");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3) << "the child stopped right before the rename";
  EXPECT_EQ(read_bytes(file), before);
  EXPECT_EQ(get("session"), "old");
}

TEST_F(KeystoreTest, ConfigurationFolderErrors) {
  app.error = "no home folder";
  auto r = secure_store_get(app, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot resolve app config dir: no home folder");

  app.error.reset();
  fs::create_directories(root);
  write_bytes(root / "plainfile", "x");
  app.dir = root / "plainfile" / "sub";
  auto st = secure_store_set(app, "k", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Not a directory") << "the system's text, without a prefix";
}

}  // namespace
}  // namespace velmora
