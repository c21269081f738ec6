// The vault PIN: hashing, the six-digit rule, the failed-attempt counter and the wipe.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/integrations.h"
#include "commands/pin.h"
#include "commands/tests/file_size_limit.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The folder is named after the current test and the process id. It is cleared on construction, so
// leftovers of an earlier run cannot leak in, and removed again on destruction. app_config_dir
// never fails.
class TempConfigDir final : public ConfigDirSource {
 public:
  TempConfigDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("velmora-pin-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  ~TempConfigDir() override { fs::remove_all(dir_); }
  Result<fs::path> app_config_dir() const override { return dir_; }
  fs::path file() const { return dir_ / kKeystoreFileName; }

 private:
  fs::path dir_;
};

// The folder lookup always fails, so the tests can check that each PIN function prefixes the cause
// and stops early.
class NoConfigDir final : public ConfigDirSource {
 public:
  Result<fs::path> app_config_dir() const override { return Error{"no home"}; }
};

// Tests set the availability flag and the prompt's answer. checks counts availability queries, so
// a test can prove status returned before asking. Notifications do nothing and URLs always open.
class FakeIntegrations final : public SystemIntegrations {
 public:
  bool available = false;
  Result<bool> prompt_answer = false;
  int checks = 0;
  bool consent_available() override {
    ++checks;
    return available;
  }
  Result<bool> consent_prompt(const std::string&) override { return prompt_answer; }
  void show_notification(const std::string&, const std::string&) override {}
  Status open_url(const std::string&) override { return ok_status(); }
};

uint32_t counter(SecurityState& state) { return *state.failed_attempts.lock(); }

// A failed call renders as "error: " plus its text, so a mismatch message shows the error instead
// of an empty record.
std::string as_json(const Result<VerifyResult>& r) { return r ? to_json_text(r.value()) : "error: " + r.error(); }

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keystore_use_secret_service(false);
    keystore_forget_for_test();
  }
  // ASSERT_TRUE inside a void helper only returns from the helper, so the calling test keeps
  // running after a failed set and fails later on its own checks.
  void set_pin(const std::string& pin) { ASSERT_TRUE(vault_pin_set(app, state, pin).ok()); }
  Keystore store() const {
    auto r = load_keystore(app.file());
    EXPECT_TRUE(r.ok()) << r.error();
    // On a load failure the failure is recorded and an empty Keystore is returned, so comparisons
    // fail instead of throwing.
    return r.ok() ? r.value() : Keystore{};
  }
  // A PIN, a session and credentials in the store; answers the whole store.
  Keystore set_pin_with_session(const std::string& pin) {
    set_pin(pin);
    Keystore s = store();
    s["session"] = "{\"accessToken\":\"t\"}";
    s["credentials"] = "{\"password\":\"pw\"}";
    write_store(s);
    return s;
  }
  void write_store(const Keystore& s) {
    // The resolved keystore path must succeed before the test saves directly to app.file(), the
    // file the code under test reads.
    ASSERT_TRUE(keystore_path(app).ok());
    ASSERT_TRUE(save_keystore(app.file(), s).ok());
  }

  TempConfigDir app;
  SecurityState state;
  FakeIntegrations integrations;
};

TEST(PinHash, HexLowerWritesTwoLowercaseDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  // Each byte becomes exactly two lowercase digits, including a leading zero: 0x0f gives "0f" and
  // 0xa0 gives "a0".
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
  EXPECT_EQ(hex_lower({}), "");
}

// Known answers computed independently with Python's hashlib (same salt text, pepper, rounds).
TEST(PinHash, DeriveMatchesIndependentlyComputedDigests) {
  // The expected digests hold only for the pepper they were computed with, so any other build
  // skips instead of failing.
  if (pin_pepper() != ":Marlin-Beacon-Drift-Hold:") GTEST_SKIP() << "built with another pepper";
  struct Case {
    std::string pin, salt, hash;
  };
  const Case cases[] = {
      {"123456", "00112233445566778899aabbccddeeff",
       "ba2ee7d74fba4b0e33966e5aeec84e6da86a4e59be6e44389cff61c8fc3d0cb8"},
      {"", "0", "ef0dc7d2e18d62e68a612f36d13bb32e68376895d7e73393fd5219ffb93d976f"},
      {"\u0663\u0664\u0665 pin", "salt", "18cf73c3d360aca8743cdfc4afb6b2d8a616205187a2d2390bb0bb435d87c4ed"},
  };
  // The empty PIN, a one-character salt and non-ASCII PIN bytes all hash without error, and the
  // salt is used as text, not decoded.
  for (const auto& c : cases) EXPECT_EQ(derive_pin_hash(c.pin, c.salt), c.hash) << c.pin;
}

TEST(PinHash, ConstantTimeEqualsComparesWholeTexts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},          {"abc", "abc", true},   {"abc", "abd", false}, {"abc", "xbc", false},
      {"abc", "abcd", false},  {"abcd", "abc", false}, {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  // Texts of different lengths are unequal in either order, and an embedded NUL counts as a byte
  // because the std::string(ptr, 3) form keeps all three characters.
  for (const auto& c : cases) EXPECT_EQ(constant_time_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(PinTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" 123456 ", "123456"},
      {"123456\n", "123456"},
      {"\t\v\f\r 123456", "123456"},
      {"\u3000123456\u3000", "123456"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f12 34\u3000", "12 34"},
      {"12\u300034", "12\u300034"},
      {"\u200b123456\u200b", "\u200b123456\u200b"},  // zero width space is not White_Space
      {"\ufeff1\ufeff", "\ufeff1\ufeff"},
      {" \u3000 \n", ""},
      {"", ""},
      {" \xff ", "\xff"},    // a stray byte is kept and stops the trimming
      {"\xe3\x80 1", "\xe3\x80 1"},  // a cut sequence is not white space
  };
  // Only Unicode White_Space is removed, and only at the ends. Inner spaces stay. A byte that is
  // not valid UTF-8 or a cut sequence stops the trimming at that point and is kept.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(PinRecords, WrittenAsCompactJsonInDeclaredOrder) {
  // Fields appear in declared order with no spaces, the same text the commands answer.
  EXPECT_EQ(to_json_text(PinStatus{true, false, 3}), R"({"has_pin":true,"biometric_available":false,"failed_attempts":3})");
  EXPECT_EQ(to_json_text(VerifyResult{false, 4, false}), R"({"valid":false,"remaining_attempts":4,"wiped":false})");
  EXPECT_EQ(to_json_text(VerifyResult{true, 5, true}), R"({"valid":true,"remaining_attempts":5,"wiped":true})");
}

// After trimming, only six or more ASCII digits are accepted. Forty digits pass, while full-width
// or Arabic-Indic digits and an inner space are rejected with kPinTooShortText.
TEST_F(PinTest, SetAcceptsOnlySixOrMoreAsciiDigits) {
  struct Case {
    std::string pin;
    bool accepted;
  };
  const Case cases[] = {
      {"123456", true},
      {" 123456 ", true},
      {"\u3000987654\n", true},
      {std::string(40, '7'), true},
      {"12345", false},
      {"12345a", false},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", false},  // full-width digits
      {"\u0661\u0662\u0663\u0664\u0665\u0666", false},  // Arabic-Indic digits
      {"123 456", false},
      {"", false},
      {"      ", false},
  };
  for (const auto& c : cases) {
    // The folder is removed before each case, so a rejected PIN must leave no file at all, not
    // just an unchanged one.
    fs::remove_all(app.app_config_dir().value());
    const Status r = vault_pin_set(app, state, c.pin);
    EXPECT_EQ(r.ok(), c.accepted) << c.pin;
    if (c.accepted) continue;
    EXPECT_EQ(r.error(), kPinTooShortText);
    EXPECT_FALSE(fs::exists(app.file())) << "nothing may be stored for " << c.pin;
  }
}

TEST_F(PinTest, SetStoresTheHashOfTheTrimmedPinUnderAFreshSalt) {
  set_pin(" 246810 ");
  const Keystore s = store();
  // The salt is 16 random bytes written as 32 lowercase hex digits, and the stored hash is
  // derive_pin_hash of the trimmed PIN with that salt text.
  ASSERT_EQ(s.at(kPinSaltKey).size(), 32u);
  EXPECT_EQ(s.at(kPinSaltKey).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.at(kPinHashKey), derive_pin_hash("246810", s.at(kPinSaltKey)));

  // Verify trims the typed PIN the same way set does, so spaces, newlines and U+3000 around it
  // still match.
  for (const char* typed : {"246810", "246810\n", "\u3000246810"}) {
    EXPECT_EQ(as_json(vault_pin_verify(app, state, typed)), R"({"valid":true,"remaining_attempts":5,"wiped":false})")
        << typed;
  }
}

// Each set draws a fresh salt, so the same PIN stored twice gives two distinct salts and hashes,
// and the newest still verifies.
TEST_F(PinTest, TwoSetsOfTheSamePinDrawDifferentSaltsAndBothVerify) {
  std::set<std::string> salts, hashes;
  for (int i = 0; i < 2; ++i) {
    set_pin("135790");
    salts.insert(store().at(kPinSaltKey));
    hashes.insert(store().at(kPinHashKey));
    EXPECT_TRUE(vault_pin_verify(app, state, "135790").value().valid);
  }
  EXPECT_EQ(salts.size(), 2u);
  EXPECT_EQ(hashes.size(), 2u);
}

// One failure leaves 4 remaining, and setting a new PIN brings the counter back to 0 while
// unrelated keys survive the rewrite.
TEST_F(PinTest, SetKeepsOtherKeysAndResetsTheCounter) {
  write_store({{"node_identity", "{\"id\":\"n1\"}"}});
  set_pin("111111");
  ASSERT_EQ(vault_pin_verify(app, state, "000000").value().remaining_attempts, 4u);
  set_pin("222222");
  EXPECT_EQ(counter(state), 0u);
  EXPECT_EQ(store().at("node_identity"), "{\"id\":\"n1\"}");
}

TEST_F(PinTest, RandomSourceFailureStoresNothing) {
  // The random source is the injected fourth argument. Its error text is answered verbatim, and no
  // file exists afterwards, so the salt is drawn before anything is written.
  const Status r = vault_pin_set(app, state, "123456", [](std::span<std::uint8_t>) -> Status {
    return Error{"Function not implemented"};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Function not implemented");
  EXPECT_FALSE(fs::exists(app.file()));
}

TEST_F(PinTest, FiveFailuresWipeSessionAndCredentialsOnly) {
  set_pin("123456");
  Keystore s = store();
  s["session"] = "{\"accessToken\":\"t\"}";
  s["credentials"] = "{\"email\":\"a@b\",\"password\":\"pw\"}";
  s["node_identity"] = "{\"id\":\"n1\"}";
  s["pqc_keys"] = "{\"kemAlgorithm\":\"ML-KEM-768\"}";
  write_store(s);

  // The countdown goes 4, 3, 2, 1 and then 0 with wiped true. Only the fifth failure wipes.
  const std::vector<std::string> expected{
      R"({"valid":false,"remaining_attempts":4,"wiped":false})",
      R"({"valid":false,"remaining_attempts":3,"wiped":false})",
      R"({"valid":false,"remaining_attempts":2,"wiped":false})",
      R"({"valid":false,"remaining_attempts":1,"wiped":false})",
      R"({"valid":false,"remaining_attempts":0,"wiped":true})",
  };
  for (const auto& e : expected) {
    // The session is checked before every attempt, so a wipe on any earlier attempt fails here.
    EXPECT_EQ(store().count("session"), 1u) << "wiped too early";
    EXPECT_EQ(as_json(vault_pin_verify(app, state, "654321")), e);
  }

  const Keystore after = store();
  EXPECT_EQ(after.count("session"), 0u);
  EXPECT_EQ(after.count("credentials"), 0u);
  EXPECT_EQ(after.at("node_identity"), s.at("node_identity"));
  EXPECT_EQ(after.at("pqc_keys"), s.at("pqc_keys"));
  EXPECT_EQ(after.at(kPinSaltKey), s.at(kPinSaltKey));
  EXPECT_EQ(after.at(kPinHashKey), s.at(kPinHashKey));

  // After the wipe the counter is 0 and a new countdown starts at 4. The PIN's salt and hash were
  // kept, so the old PIN still verifies.
  EXPECT_EQ(vault_pin_status(app, state, integrations).value().failed_attempts, 0u);
  EXPECT_EQ(as_json(vault_pin_verify(app, state, "654321")), R"({"valid":false,"remaining_attempts":4,"wiped":false})");
  EXPECT_TRUE(vault_pin_verify(app, state, "123456").value().valid);
}

// The wipe leaves no old copy of the store behind that could still hold the wiped values: the
// set-aside copies and the temporary files of interrupted writes go with them.
TEST_F(PinTest, TheWipeRemovesEveryOldCopyOfTheStore) {
  (void)set_pin_with_session("123456");
  // Two files named like set-aside broken copies, with and without a numeric suffix, and one named
  // like a temporary file from an interrupted write. Each holds the full store with session and
  // credentials.
  const std::vector<fs::path> copies = {
      app.file().string() + ".broken-20260101T000000Z",
      app.file().string() + ".broken-20260101T000000Z-1",
      app.file().parent_path() / ".vl_keystore.json.Xy12Zw",
  };
  for (const auto& p : copies) fs::copy_file(app.file(), p);
  const fs::path unrelated = app.file().parent_path() / "notes.txt";
  std::ofstream(unrelated) << "mine";

  for (int i = 0; i < 5; ++i) (void)vault_pin_verify(app, state, "000000");
  EXPECT_EQ(store().count("credentials"), 0u);
  // Every such copy is gone after the wipe, while the unrelated notes.txt in the same folder is
  // kept.
  for (const auto& p : copies) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(vault_pin_verify(app, state, "123456").value().valid);
}

// A salt and hash planted without the store's key (plain values in a sealed store) are no PIN.
TEST_F(PinTest, APlantedPinIsNoPin) {
  set_pin("123456");
  const std::string planted_salt = "00112233445566778899aabbccddeeff";
  std::string text;
  {
    std::ifstream in(app.file());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Replace the two sealed values with plain ones for the PIN 111111.
  auto replace_value = [&](const std::string& key, const std::string& value) {
    // The value starts after the opening quote, the key, the closing quote, the colon, the space
    // and the value's quote, so for the key text k the offset is at + k.size() + 5. The value ends
    // at the next quote.
    auto at = text.find("\"" + key + "\": \"");
    ASSERT_NE(at, std::string::npos);
    auto start = at + key.size() + 5;
    auto end = text.find('"', start);
    text.replace(start, end - start, value);
  };
  replace_value(kPinSaltKey, planted_salt);
  replace_value(kPinHashKey, derive_pin_hash("111111", planted_salt));
  std::ofstream(app.file(), std::ios::trunc) << text;

  // The store treats the plain salt and hash as no stored PIN, so status shows has_pin false and
  // verify answers kPinNotConfiguredText without counting.
  EXPECT_FALSE(vault_pin_status(app, state, integrations).value().has_pin);
  auto r = vault_pin_verify(app, state, "111111");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPinNotConfiguredText);
}

TEST_F(PinTest, SuccessResetsTheCounter) {
  set_pin("123456");
  // Empty text is still an attempt and counts as a failure.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(vault_pin_verify(app, state, "").value().valid);  // empty text counts
  EXPECT_EQ(counter(state), 3u);
  EXPECT_EQ(as_json(vault_pin_verify(app, state, "123456")), R"({"valid":true,"remaining_attempts":5,"wiped":false})");
  EXPECT_EQ(counter(state), 0u);
  // Three failures then a success resets the counter to 0, so the next failure starts over at 4
  // remaining.
  EXPECT_EQ(vault_pin_verify(app, state, "1234567").value().remaining_attempts, 4u);
}

TEST_F(PinTest, AFreshStateStartsAtZero) {
  set_pin("123456");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(vault_pin_verify(app, state, "000000").value().valid);
  SecurityState relaunched;
  // The counter lives only in SecurityState, so a new state reports 0 even though the store still
  // holds the PIN.
  EXPECT_EQ(vault_pin_status(app, relaunched, integrations).value().failed_attempts, 0u);
}

TEST_F(PinTest, MissingSaltOrHashMeansNoPin) {
  const std::string salt(32, 'a');
  const std::string hash = derive_pin_hash("123456", salt);
  struct Case {
    const char* name;
    Keystore store;
  };
  const Case cases[] = {
      {"empty", {}},
      {"salt only", {{kPinSaltKey, salt}}},
      {"hash only", {{kPinHashKey, hash}}},
  };
  // If either the salt or the hash is missing there is no PIN: status is false, verify answers
  // kPinNotConfiguredText, and the counter stays 0.
  for (const auto& c : cases) {
    write_store(c.store);
    EXPECT_FALSE(vault_pin_status(app, state, integrations).value().has_pin) << c.name;
    const auto r = vault_pin_verify(app, state, "123456");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), kPinNotConfiguredText);
    EXPECT_EQ(counter(state), 0u) << c.name;
  }
  write_store({{kPinSaltKey, salt}, {kPinHashKey, hash}});
  EXPECT_TRUE(vault_pin_status(app, state, integrations).value().has_pin);
  EXPECT_TRUE(vault_pin_verify(app, state, "123456").value().valid);
}

TEST_F(PinTest, StoredHashOfAnotherLengthNeverMatches) {
  const std::string salt = "short salt is used as it is";
  const std::string right = derive_pin_hash("123456", salt);
  // A stored hash one digit short, one digit long or empty never matches. Each fresh state
  // therefore reports a counted failure with 4 remaining.
  for (const std::string& stored : {right.substr(0, 63), right + "0", std::string()}) {
    write_store({{kPinSaltKey, salt}, {kPinHashKey, stored}});
    SecurityState fresh;
    EXPECT_EQ(as_json(vault_pin_verify(app, fresh, "123456")), R"({"valid":false,"remaining_attempts":4,"wiped":false})");
  }
  // The salt is taken as stored, whatever its form.
  write_store({{kPinSaltKey, salt}, {kPinHashKey, right}});
  EXPECT_TRUE(vault_pin_verify(app, state, "123456").value().valid);
}

// biometric_available follows the integrations' answer, and failed_attempts reports the live
// counter.
TEST_F(PinTest, StatusReportsPinCounterAndConsentAvailability) {
  EXPECT_EQ(to_json_text(vault_pin_status(app, state, integrations).value()),
            R"({"has_pin":false,"biometric_available":false,"failed_attempts":0})");
  set_pin("123456");
  ASSERT_FALSE(vault_pin_verify(app, state, "999999").value().valid);
  integrations.available = true;
  EXPECT_EQ(to_json_text(vault_pin_status(app, state, integrations).value()),
            R"({"has_pin":true,"biometric_available":true,"failed_attempts":1})");
}

TEST_F(PinTest, ConfigFolderFailureIsAnsweredAndCountsNothing) {
  NoConfigDir none;
  // Each of the three functions answers the lookup error prefixed with "Cannot resolve app config
  // dir: ". Verify counts nothing because it stops before comparing.
  EXPECT_EQ(vault_pin_status(none, state, integrations).error(), "Cannot resolve app config dir: no home");
  EXPECT_EQ(vault_pin_set(none, state, "123456").error(), "Cannot resolve app config dir: no home");
  EXPECT_EQ(vault_pin_verify(none, state, "123456").error(), "Cannot resolve app config dir: no home");
  EXPECT_EQ(counter(state), 0u);
}

TEST_F(PinTest, PoisonedCounterLock) {
  set_pin("123456");
  ASSERT_FALSE(vault_pin_verify(app, state, "000000").value().valid);
  // A holder that ends by an exception marks the lock; one that handles its own does not.
  try {
    auto guard = state.failed_attempts.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  } catch (...) {
  }
  // Only a guard destroyed while an exception leaves its scope marks the lock. An exception caught
  // inside the guarded scope does not.
  ASSERT_FALSE(state.failed_attempts.is_poisoned());
  try {
    auto guard = state.failed_attempts.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state.failed_attempts.is_poisoned());
  const Keystore before = store();

  // With the lock marked, status answers kPoisonedLockText before querying availability (checks
  // stays 0). Verify answers the same for any PIN and leaves the store unchanged.
  EXPECT_EQ(vault_pin_status(app, state, integrations).error(), kPoisonedLockText);
  EXPECT_EQ(integrations.checks, 0) << "the availability check must not run";
  EXPECT_EQ(vault_pin_verify(app, state, "000000").error(), kPoisonedLockText);
  EXPECT_EQ(vault_pin_verify(app, state, "123456").error(), kPoisonedLockText);
  EXPECT_EQ(store(), before);

  // Setting still stores the new PIN; only the reset is skipped.
  ASSERT_TRUE(vault_pin_set(app, state, "777777").ok());
  EXPECT_EQ(store().at(kPinHashKey), derive_pin_hash("777777", store().at(kPinSaltKey)));
  EXPECT_EQ(counter(state), 1u);

  // A successful consent prompt answers true and leaves the counter alone.
  integrations.prompt_answer = true;
  EXPECT_TRUE(biometric_authenticate(state, integrations, "Sblocca").value());
  // The consent path also leaves the marked counter alone while still answering true.
  EXPECT_EQ(counter(state), 1u);
}

TEST_F(PinTest, FailedSaveOfANewPinIsAnsweredAndKeepsTheCounter) {
  set_pin("123456");
  ASSERT_FALSE(vault_pin_verify(app, state, "000000").value().valid);
  Status r = ok_status();
  {
    // The limit is scoped so it ends before the checks. While it holds, the save of the new PIN
    // fails, its error is answered, and the counter is not reset.
    FileSizeLimit limit;
    r = vault_pin_set(app, state, "222222");
  }
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(counter(state), 1u);
}

// A wipe that cannot be written is never answered as done: the fifth failure answers the
// write's error, and until the wipe reaches the file every attempt, the right PIN included,
// retries it instead of comparing, so the failed write opens no door to further guesses.
TEST_F(PinTest, FailedWipeIsReportedAndRetriedBeforeAnyFurtherComparison) {
  const Keystore s = set_pin_with_session("123456");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(vault_pin_verify(app, state, "000000").value().valid);

  for (const char* attempt : {"000000", "123456", "999999"}) {
    // r is declared outside the block so the size limit is lifted before the store is read back
    // for the checks.
    Result<VerifyResult> r = VerifyResult{};
    {
      FileSizeLimit limit;
      r = vault_pin_verify(app, state, attempt);
    }
    ASSERT_FALSE(r.ok()) << attempt << " answered " << as_json(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(store(), s) << "the failed write leaves the file as it was";
    // The counter stays at kMaxPinAttempts during every failed write, so each later attempt
    // retries the wipe instead of comparing.
    EXPECT_EQ(vault_pin_status(app, state, integrations).value().failed_attempts, kMaxPinAttempts);
  }

  // Once the file can be written again, the next attempt, even with the right PIN, completes
  // the wipe first.
  EXPECT_EQ(as_json(vault_pin_verify(app, state, "123456")), R"({"valid":false,"remaining_attempts":0,"wiped":true})");
  EXPECT_EQ(store().count("session"), 0u);
  EXPECT_EQ(store().count("credentials"), 0u);
  EXPECT_EQ(counter(state), 0u);
  EXPECT_EQ(as_json(vault_pin_verify(app, state, "123456")), R"({"valid":true,"remaining_attempts":5,"wiped":false})");
}

// A false answer or an error from the prompt leaves the counter at 3, and the error text passes
// through unchanged. Only a true answer resets it to 0.
TEST(Consent, PromptSuccessResetsTheCounterAndOtherAnswersLeaveIt) {
  SecurityState state;
  FakeIntegrations integrations;
  *state.failed_attempts.lock() = 3;

  integrations.prompt_answer = false;
  EXPECT_FALSE(biometric_authenticate(state, integrations, "r").value());
  EXPECT_EQ(counter(state), 3u);

  integrations.prompt_answer = Error{"The system cannot find the file specified. (Windows error 2)"};
  EXPECT_EQ(biometric_authenticate(state, integrations, "r").error(),
            "The system cannot find the file specified. (Windows error 2)");
  EXPECT_EQ(counter(state), 3u);

  integrations.prompt_answer = true;
  EXPECT_TRUE(biometric_authenticate(state, integrations, "r").value());
  EXPECT_EQ(counter(state), 0u);
}

}  // namespace
}  // namespace velmora
