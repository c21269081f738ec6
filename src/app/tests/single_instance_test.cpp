/*
 * Tests the per-user instance lock with a fake environment whose HOME is a fresh temporary folder.
 * Each test's lock files therefore live under its own root, which is removed afterwards.
 */
#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("velmora-instance-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    home = root.string();
    context.identifier = "com.example.instance";
  }
  void TearDown() override { fs::remove_all(root); }

  Result<InstanceLock> claim(const std::string& config_home = "") {
    // Only HOME and, when given, XDG_CONFIG_HOME are answered. XDG_DATA_HOME is always unset, so
    // the data folder always falls under root/.local/share.
    return claim_single_instance(context, [&](const char* name) -> const char* {
      if (std::string_view(name) == "HOME") return home.c_str();
      if (std::string_view(name) == "XDG_CONFIG_HOME" && !config_home.empty()) return config_home.c_str();
      return nullptr;
    });
  }

  fs::path root;
  std::string home;
  AppContext context;
};

TEST_F(SingleInstanceTest, ASecondClaimOfTheSameFoldersIsRefusedUntilTheFirstEnds) {
  auto first = claim();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(fs::exists(root / ".config/com.example.instance" / kInstanceLockName));
  EXPECT_TRUE(fs::exists(root / ".local/share/com.example.instance" / kInstanceLockName));

  // Refused within the same process because a flock lock belongs to each open file, and this claim
  // opens new ones.
  auto second = claim();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("already running"), std::string::npos) << second.error();
  EXPECT_NE(second.error().find("com.example.instance"), std::string::npos) << second.error();

  // Another process is refused too; once the first holder is gone, a claim succeeds.
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  // The child signals a refused claim with exit code 7.
  if (kid == 0) ::_exit(claim().ok() ? 0 : 7);
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // Assigning an empty lock closes the first holder's descriptors, which releases both locks.
  first = InstanceLock{};
  EXPECT_TRUE(claim().ok());
}

TEST_F(SingleInstanceTest, EitherSharedFolderIsEnough) {
  // Another configuration folder, the same data folder: still the same page storage.
  auto first = claim((root / "elsewhere").string());
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(claim().ok());
}

}  // namespace
}  // namespace velmora
