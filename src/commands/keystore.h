#pragma once
// The secure store: one flat JSON object of text keys to text values in the per-user
// configuration folder. Every command loads it afresh and every change rewrites it whole.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/result.h"

namespace velmora {

using Keystore = std::map<std::string, std::string>;

// What the store needs of the application: its per-user configuration folder. The shell's
// application handle provides it; tests provide a temporary folder.
class ConfigDirSource {
 public:
  virtual ~ConfigDirSource() = default;
  // The folder, or the framework's error text when it cannot name one.
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
};

inline constexpr const char* kKeystoreFileName = "vl_keystore.json";

// The file's path, creating the folder (and its parents) when missing.
Result<std::filesystem::path> keystore_path(const ConfigDirSource& app);
// Never fails: a missing, unreadable or malformed file reads as an empty store.
Keystore load_keystore(const std::filesystem::path& path);
// Writes the whole store; fails with the system's error text.
Status save_keystore(const std::filesystem::path& path, const Keystore& store);

// The exact text a store is written as (values as given; the store seals them first).
std::string keystore_written_form(const Keystore& store);
// Whether the desktop's Secret Service may hold the master key (default true); tests turn it
// off so the key file beside the store is used.
void keystore_use_secret_service(bool allowed);
// Tests: runs right before the finished temporary file replaces the store.
void keystore_set_before_rename_hook_for_test(std::function<void()> hook);

Result<std::optional<std::string>> secure_store_get(const ConfigDirSource& app, const std::string& key);
Status secure_store_set(const ConfigDirSource& app, const std::string& key, const std::string& value);
Status secure_store_delete(const ConfigDirSource& app, const std::string& key);

}  // namespace velmora
