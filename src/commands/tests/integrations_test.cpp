// The integration commands and the Linux implementation.

#include "commands/integrations.h"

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
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~LinuxIntegrationsTest() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::unique_ptr<SystemIntegrations> integrations = make_system_integrations();
};

TEST_F(LinuxIntegrationsTest, HasNoConsentVerifier) {
  EXPECT_FALSE(integrations->consent_available());
  SecurityState state;
  *state.failed_attempts.lock() = 2;
  EXPECT_FALSE(biometric_authenticate(state, *integrations, "Sblocca").value());
  EXPECT_EQ(*state.failed_attempts.lock(), 2u);
}

// xdg-open gets the URL as its one argument, untouched by any shell.
TEST_F(LinuxIntegrationsTest, LinksAreHandedToXdgOpenAsOneArgument) {
  const fs::path record = dir_ / "args";
  const fs::path fake = dir_ / "xdg-open";
  {
    std::ofstream script(fake);
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << (dir_ / "partial").string() << "'\nmv '"
           << (dir_ / "partial").string() << "' '" << record.string() << "'\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  ScopedEnv path("PATH", (dir_.string() + ":/usr/bin:/bin").c_str());

  const std::string url = "https://velmora.test/a b;$(touch pwned)`id`'\"&x=1";
  ASSERT_TRUE(open_external_url(*integrations, " " + url + "\n").ok());
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "1|" + url + "|");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(LinuxIntegrationsTest, MissingXdgOpenIsAnsweredWithTheSystemText) {
  ScopedEnv path("PATH", dir_.c_str());
  const Status r = open_external_url(*integrations, "https://velmora.test");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("xdg-open"), std::string::npos) << r.error();
}

// Without a session bus there is no notification service: the command still answers null.
TEST_F(LinuxIntegrationsTest, NotificationWithoutADesktopStillSucceeds) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str());
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_TRUE(send_native_notification(*integrations, "Velmora", "Nuovo messaggio").ok());
}

}  // namespace
}  // namespace velmora
