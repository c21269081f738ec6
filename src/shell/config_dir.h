#pragma once
// The per-user configuration folder, as the stores kept in it ask for it: the shell's
// application handle names it, tests and benchmarks give one directly.

#include <filesystem>
#include <utility>

#include "util/result.h"

namespace velmora {

class ConfigDirSource {
 public:
  virtual ~ConfigDirSource() = default;
  // The folder, or the framework's error text when it cannot name one.
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
};

// A folder given directly (tests, benchmarks).
class FixedConfigDir final : public ConfigDirSource {
 public:
  explicit FixedConfigDir(std::filesystem::path folder = {}) : dir(std::move(folder)) {}
  Result<std::filesystem::path> app_config_dir() const override { return dir; }
  std::filesystem::path dir;
};

}  // namespace velmora
