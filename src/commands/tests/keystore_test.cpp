/*
 * Tests the on-disk secure store with the Secret Service turned off, so every value is sealed with
 * a key kept in a key file beside the store. Each test gets a fresh folder under the system temp
 * path, and FolderSource hands the store either that folder or a fixed error. Helpers write and
 * read through store_set and store_get, then inspect the raw JSON file, the key file and any
 * set-aside copies directly. The cases cover the exact written form, sealing, file modes,
 * malformed and damaged files, a write stopped before its rename, errors that must never read as
 * absent, stale temporary files, outside edits and two writing processes. keystore_forget_for_test
 * is called wherever a test needs a fresh start with nothing remembered in memory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "commands/keystore.h"
#include "commands/tests/store_test_support.h"
#include "commands/tests/file_size_limit.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Source of the configuration folder for the store. When `error` holds a text, app_config_dir
// returns it as an Error instead of the folder, which is how ConfigurationFolderErrors checks the
// reported failure.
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
  // The Secret Service is turned off before anything in memory is forgotten, so every store in
  // this suite seals with a key file. The pid and the random number keep parallel runs and forked
  // children from sharing a folder. The config folder is only named here and is not created;
  // MissingFileEdgeCases relies on a read leaving it without a file.
  void SetUp() override {
    keystore_use_secret_service(false);
    keystore_forget_for_test();
    root = fs::temp_directory_path() / ("velmora-ks-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    app.dir = root / "config" / "com.example.app";
    file = app.dir / kKeystoreFileName;
  }
  void TearDown() override { fs::remove_all(root); }

  std::optional<std::string> get(const std::string& k) { return store_get(app, k); }
  void set(const std::string& k, const std::string& v) { store_set(app, k, v); }
  // Reads the file through load_keystore rather than store_get. A failure is recorded as a test
  // failure, and an empty Keystore is returned so the caller's own expectations still run.
  Keystore load() {
    auto r = load_keystore(file);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : Keystore{};
  }
  // Collects the copies kept of a file the store could not use, found by their
  // "vl_keystore.json.broken-" prefix. Tests count them to check that a damaged file is kept
  // exactly once and a sound one never is.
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

// Six values, including an empty value and an empty key, must come back byte for byte. The listed
// fragments of them must then be absent from the raw file.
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
  // There is one entry per value plus the record of which key sealed the store, so 6 + 1 = 7
  // entries.
  EXPECT_EQ(doc.size(), std::size(values) + 1);
  EXPECT_EQ(doc.at(kKeystoreSealedWithKey), "key-file") << "the store records which key sealed it";
  for (auto& [k, v] : doc.items()) {
    if (k != kKeystoreSealedWithKey) {
      // Each value is a text carrying the seal prefix rather than the value itself.
      EXPECT_TRUE(v.get<std::string>().starts_with("vlenc:v1:")) << k;
    }
  }
  EXPECT_EQ(on_disk.back(), '}');
}

TEST_F(KeystoreTest, FileAndFolderAreTheUsersAlone) {
  set("session", "token");
  // Only the permission bits are compared (mode & 0777): 0700 for the folder, and 0600 for both
  // the store and the key file.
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
  // On a store with no file, a read returns absent and creates nothing. Deleting a missing key
  // still succeeds and writes the empty object "{}".
  EXPECT_EQ(get("x"), std::nullopt);
  EXPECT_FALSE(fs::exists(file)) << "reading creates no file";
  ASSERT_TRUE(secure_store_delete(app, "x").ok());
  EXPECT_EQ(read_bytes(file), "{}");

  set("k", "first");
  set("k", "second");
  // A second set of one key replaces the first. An empty value reads back as "" rather than
  // absent, and deleting one key leaves the other in place.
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
  // The folder is rebuilt for each case so the set-aside count starts at zero. A malformed file
  // reads as an empty store, not an error. The first write keeps its bytes in exactly one copy,
  // and the second write, now on a sound file, adds no copy.
  for (const auto& [what, bytes] : cases) {
    fs::remove_all(app.dir);
    fs::create_directories(app.dir);
    write_bytes(file, bytes);
    EXPECT_EQ(get("a"), std::nullopt) << what;
    EXPECT_TRUE(load().empty()) << what;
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
  // An older file with plain values, no seal prefix and no key record. It still reads, and the
  // next write seals the values, so "tok-123" leaves the raw file while both values read the same
  // and nothing is set aside.
  write_bytes(file, "{\n  \"session\": \"{\\\"accessToken\\\":\\\"tok-123\\\"}\",\n  \"vault_pin_salt\": \"00ff\"\n}");
  EXPECT_EQ(get("session"), R"({"accessToken":"tok-123"})");
  EXPECT_EQ(load().at("vault_pin_salt"), "00ff");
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
    // The hook exits with code 3 just before the rename that would put the new file in place. The
    // parent uses that code to know the write stopped there, and _exit skips the child's atexit
    // handlers.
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

// What cannot be read now (the store file, or the key that sealed it) is an error that names the
// cause, never "absent": nothing is set aside, no key is made and nothing is written over the
// file; once it can be read again every earlier value is there.
TEST_F(KeystoreTest, WhatCannotBeReadNowIsAnErrorAndIsNeverReplaced) {
  struct Case {
    const char* what;
    // Each case swaps a path for a folder with something inside it, so opening that path fails
    // with the system's "Is a directory" text.
    fs::path blocked;  // replaced by a folder while blocked
    const char* cause;
  };
  const Case cases[] = {
      {"the store path is a folder", file, "Is a directory"},
      {"the key file cannot be read", app.dir / "vl_keystore.key", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app.dir);
    keystore_forget_for_test();
    set("session", "s1");
    set("pqc_keys", "k1");
    const std::string before = read_bytes(file);
    const std::string key_before = read_bytes(app.dir / "vl_keystore.key");

    // The real file is moved to root/kept and restored at the end. The final reads can then show
    // that no value was lost and that the key bytes are unchanged.
    fs::rename(c.blocked, root / "kept");
    fs::create_directories(c.blocked / "inside");
    keystore_forget_for_test();  // a new start: nothing is known from memory

    auto got = secure_store_get(app, "session");
    ASSERT_FALSE(got.ok()) << "read as " << (got.value() ? *got.value() : "absent");
    EXPECT_NE(got.error().find(c.cause), std::string::npos) << got.error();
    auto loaded = load_keystore(file);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), got.error());
    // Set, delete and save_keystore must all fail with exactly the text the read gave.
    for (auto st : {secure_store_set(app, "session", "s2"), secure_store_delete(app, "pqc_keys"),
                    save_keystore(file, {{"x", "y"}})}) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), got.error());
    }
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_TRUE(fs::is_directory(c.blocked / "inside"));
    // When the store path itself is the blocked one there is no file to compare, so only the
    // key-file case checks the store bytes.
    if (c.blocked != file) {
      EXPECT_EQ(read_bytes(file), before) << "nothing written over the store";
    }

    fs::remove_all(c.blocked);
    fs::rename(root / "kept", c.blocked);
    keystore_forget_for_test();
    EXPECT_EQ(get("session"), "s1");
    EXPECT_EQ(get("pqc_keys"), "k1");
    EXPECT_EQ(read_bytes(app.dir / "vl_keystore.key"), key_before) << "no new key was made";
  }
}

TEST_F(KeystoreTest, AnOlderSealedFileWithoutTheKeyRecordStillReads) {
  set("session", "s1");
  auto doc = nlohmann::json::parse(read_bytes(file));
  // Erasing the key record leaves a sealed file as written before the record existed. It still
  // opens, and the next write adds the record back as "key-file" without setting the file aside.
  doc.erase(kKeystoreSealedWithKey);
  write_bytes(file, doc.dump(2));
  keystore_forget_for_test();
  EXPECT_EQ(get("session"), "s1");
  set("other", "x");
  EXPECT_EQ(nlohmann::json::parse(read_bytes(file)).at(kKeystoreSealedWithKey), "key-file");
  EXPECT_EQ(get("session"), "s1");
  EXPECT_TRUE(set_aside_files().empty());
}

// Someone who can write the folder but holds no key cannot plant a value: in a sealed store a
// value without the seal is damaged, reads as absent and is dropped (the file kept aside).
TEST_F(KeystoreTest, APlainValueInASealedStoreIsRefusedAsDamaged) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> keep_only;
  };
  // Each case keeps a different part of a sealed file before the two plain values are planted.
  // Even when only the key record remains and nothing is sealed, the record alone makes the plain
  // values count as damaged.
  const Case cases[] = {
      {"sealed values and the key record", [](nlohmann::json&) {}},
      {"sealed values only (older file)", [](nlohmann::json& d) { d.erase(kKeystoreSealedWithKey); }},
      {"the key record only", [](nlohmann::json& d) { d = {{kKeystoreSealedWithKey, "key-file"}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app.dir);
    keystore_forget_for_test();
    set("session", "s1");
    auto doc = nlohmann::json::parse(read_bytes(file));
    c.keep_only(doc);
    doc["vault_pin_salt"] = "00112233445566778899aabbccddeeff";
    doc["vault_pin_hash"] = std::string(64, 'a');
    write_bytes(file, doc.dump(2));

    EXPECT_EQ(get("vault_pin_salt"), std::nullopt);
    EXPECT_EQ(get("vault_pin_hash"), std::nullopt);
    // load drops the planted entry as well. The next write sets the file aside once and leaves the
    // salt out of the new file.
    EXPECT_EQ(load().count("vault_pin_hash"), 0u);
    set("x", "y");
    EXPECT_EQ(set_aside_files().size(), 1u);
    EXPECT_EQ(read_bytes(file).find("00112233"), std::string::npos);
    EXPECT_EQ(get("vault_pin_salt"), std::nullopt);
    EXPECT_EQ(get("x"), "y");
  }
}

TEST_F(KeystoreTest, TheKeyRecordIsTheStoresOwn) {
  set("session", "s1");
  // The key record's name is refused as a key by get, set and delete, and the error names the
  // reason. load still returns only session, so the record never appears as a value.
  auto got = secure_store_get(app, kKeystoreSealedWithKey);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("riservata"), std::string::npos);
  EXPECT_FALSE(secure_store_set(app, kKeystoreSealedWithKey, "key-file").ok());
  EXPECT_FALSE(secure_store_delete(app, kKeystoreSealedWithKey).ok());
  EXPECT_EQ(load(), (Keystore{{"session", "s1"}}));
}

TEST_F(KeystoreTest, StaleTemporaryFilesGoAtStartAndAfterAFailedWrite) {
  set("session", "s1");
  // The stale file has the shape the loop below checks for: ".vl_keystore.json." plus six
  // characters, 24 in all. The "notes" name is one shorter and is left in place at start.
  const fs::path stale = app.dir / ".vl_keystore.json.Ab12Cd";
  const fs::path other = app.dir / ".vl_keystore.json.notes";
  write_bytes(stale, "{\"credentials\": \"old\"}");
  write_bytes(other, "not ours");
  keystore_forget_for_test();  // a new start
  EXPECT_EQ(get("session"), "s1");
  EXPECT_FALSE(fs::exists(stale)) << "removed at start";
  EXPECT_TRUE(fs::exists(other));

  write_bytes(stale, "{\"credentials\": \"old\"}");
  Status st = ok_status();
  {
    // While `limit` lives, the 4096-character write fails; it ends with the block, so the reads
    // below run without it.
    FileSizeLimit limit;
    st = secure_store_set(app, "pqc_keys", std::string(4096, 'k'));
  }
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(stale)) << "removed after the failed write";
  // After the failed write, no file of the temporary shape is left, neither the stale one nor one
  // made by the write itself.
  for (auto& e : fs::directory_iterator(app.dir)) {
    EXPECT_FALSE(e.path().filename().string().size() == 24 &&
                 e.path().filename().string().starts_with(".vl_keystore.json."))
        << e.path();
  }
  EXPECT_EQ(get("session"), "s1");
  EXPECT_EQ(get("pqc_keys"), std::nullopt);
}

TEST_F(KeystoreTest, AChangeMadeToTheFileFromOutsideIsSeenByTheNextRead) {
  set("session", "one");
  const std::string first = read_bytes(file);
  set("session", "two");
  EXPECT_EQ(get("session"), "two");
  // Same size, same inode (rewritten in place): told apart by its modification time.
  write_bytes(file, first);
  // The size and inode are unchanged, so only the modification time can show that the remembered
  // copy is out of date. Removing the file afterwards makes the key read absent.
  EXPECT_EQ(get("session"), "one");
  fs::remove(file);
  EXPECT_EQ(get("session"), std::nullopt);
}

// Read-modify-write cycles of two processes on one store are serialised by the store's lock.
TEST_F(KeystoreTest, ChangesFromTwoProcessesAreNeverLost) {
  set("start", "x");
  // Each child sets 40 keys of its own and exits 1 on any failed set. With every read-modify-write
  // serialised, the store ends with 1 + 2 × 40 = 81 keys, and a lost update shows as fewer.
  constexpr int kEach = 40;
  pid_t kids[2];
  for (int c = 0; c < 2; ++c) {
    kids[c] = ::fork();
    ASSERT_GE(kids[c], 0);
    if (kids[c] == 0) {
      for (int i = 0; i < kEach; ++i) {
        if (!secure_store_set(app, "p" + std::to_string(c) + "-" + std::to_string(i), "v").ok()) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load().size(), 1u + 2 * kEach);
}

TEST_F(KeystoreTest, ConfigurationFolderErrors) {
  // An error from the folder source is prefixed with "Cannot resolve app config dir: ". A folder
  // that cannot be made, because one part of its path is a plain file, yields the system's text
  // alone.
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
