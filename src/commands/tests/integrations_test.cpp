// The integration commands and the Linux implementation.

#include "commands/integrations.h"
#include "shell/desktop_choices.h"
#include "util/test_wait.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class UrlRecorder final : public SystemIntegrations {
 public:
  std::vector<std::string> opened;
  bool consent_available() override { return false; }
  Result<bool> consent_prompt(const std::string&) override { return false; }
  void show_notification(const std::string&, const std::string&) override {}
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return ok_status();
  }
};

TEST(OpenExternalUrl, OpensOnlyTrimmedHttpsUrls) {
  struct Case {
    std::string url;
    std::string opened;  // empty: refused
  };
  const Case cases[] = {
      {"https://velmora.test/a", "https://velmora.test/a"},
      {"  https://velmora.test/a b  ", "https://velmora.test/a b"},
      {"\u3000https://velmora.test\n", "https://velmora.test"},
      {"https://", "https://"},
      {"HTTPS://velmora.test", ""},
      {"Https://velmora.test", ""},
      {"http://velmora.test", ""},
      {"https:/velmora.test", ""},
      {"https:/", ""},
      {"javascript:alert(1)//https://", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    UrlRecorder recorder;
    const Status r = open_external_url(recorder, c.url);
    // An empty expected value means refusal: the answer is the https-only text and nothing is
    // recorded.
    if (c.opened.empty()) {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), kHttpsOnlyText);
      EXPECT_TRUE(recorder.opened.empty()) << c.url;
    } else {
      EXPECT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(recorder.opened, std::vector<std::string>{c.opened}) << c.url;
    }
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Remembers whether the variable was set at all, so the destructor can remove it again instead
    // of setting it to empty.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

class LinuxIntegrationsTest : public ::testing::Test {
 protected:
  LinuxIntegrationsTest()
      : dir_(fs::temp_directory_path() / ("velmora-integrations-" + std::to_string(::getpid()))) {
    // Clears anything left over from an earlier run that had the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~LinuxIntegrationsTest() override { fs::remove_all(dir_); }
  fs::path dir_;

  // Opens `url` through a fake xdg-open that runs `report` (a shell command line) and returns
  // what it printed.
  std::string xdg_open_saw(const std::string& url, const std::string& report) {
    const fs::path record = dir_ / "record";
    const fs::path partial = dir_ / "partial";
    fs::remove(record);
    {
      // The script writes to a partial file and then moves it into place, so the record only
      // appears once it is complete.
      std::ofstream script(dir_ / "xdg-open");
      script << "#!/bin/sh\n" << report << " > '" << partial.string() << "'\nmv '" << partial.string() << "' '"
             << record.string() << "'\n";
    }
    // The owner permissions make the fake script executable, so the program launcher will run it.
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    // The URL is sent with surrounding whitespace to check that it is trimmed before xdg-open sees
    // it.
    if (!open_external_url(*integrations, " " + url + "\n").ok()) return "(not started)";
    // The spawn returns before the child has run, so the test waits for the record to appear.
    testing::wait_until([&] { return fs::exists(record); }, "the fake xdg-open's record", std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
  }
  std::unique_ptr<SystemIntegrations> integrations = make_system_integrations();
};

TEST_F(LinuxIntegrationsTest, HasNoConsentVerifier) {
  EXPECT_FALSE(integrations->consent_available());
  SecurityState state;
  *state.failed_attempts.lock() = 2;
  // Without a verifier, the answer is false and the failed-attempt counter stays at 2.
  EXPECT_FALSE(biometric_authenticate(state, *integrations, "Sblocca").value());
  EXPECT_EQ(*state.failed_attempts.lock(), 2u);
}

// xdg-open gets the URL as its one argument, untouched by any shell.
TEST_F(LinuxIntegrationsTest, LinksAreHandedToXdgOpenAsOneArgument) {
  // Putting the folder first in PATH means the search finds the fake xdg-open before the real one.
  ScopedEnv path("PATH", (dir_.string() + ":/usr/bin:/bin").c_str());
  const std::string url = "https://velmora.test/a b;$(touch pwned)`id`'\"&x=1";
  // The script prints its argument count and then each argument, so "1|url|" shows exactly one
  // argument, byte for byte the same.
  EXPECT_EQ(xdg_open_saw(url, "printf '%s|' \"$#\" \"$@\""), "1|" + url + "|");
  // No shell ran the command substitution, so no file was created in the working folder.
  EXPECT_FALSE(fs::exists("pwned"));
}

// The shell's own "no session bus" does not reach the program that opens a link; a bus of the
// desktop's does.
TEST_F(LinuxIntegrationsTest, XdgOpenGetsTheDesktopsSessionBus) {
  ScopedEnv path("PATH", (dir_.string() + ":/usr/bin:/bin").c_str());
  struct Case {
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      {kNoSessionBus, "unset"},
      {"unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
      {nullptr, "unset"},
  };
  for (const auto& c : cases) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    // The form ${VAR-unset} prints "unset" only when the variable is absent, so an empty value
    // would be told apart from a missing one.
    EXPECT_EQ(xdg_open_saw("https://velmora.test", "printf '%s' \"${DBUS_SESSION_BUS_ADDRESS-unset}\""), c.expected)
        << "address " << (c.address ? c.address : "(unset)");
  }
}

TEST_F(LinuxIntegrationsTest, MissingXdgOpenIsAnsweredWithTheSystemText) {
  // This folder holds no xdg-open script in this test, so the spawn fails and its system error
  // text names the program.
  ScopedEnv path("PATH", dir_.c_str());
  const Status r = open_external_url(*integrations, "https://velmora.test");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos) << r.error();
}

// Without a session bus there is no notification service: the command still answers null.
TEST_F(LinuxIntegrationsTest, NotificationWithoutADesktopStillSucceeds) {
  // The bus address points at a socket that does not exist, so connecting to the session bus
  // fails; DISPLAY is also removed.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str());
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_TRUE(send_native_notification(*integrations, "Velmora", "Nuovo messaggio").ok());
}

}  // namespace
}  // namespace velmora
