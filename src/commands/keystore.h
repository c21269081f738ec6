#pragma once
// The secure store: one flat JSON object of text keys to text values in the per-user
// configuration folder, every value sealed (keystore_key.h). The parsed file is kept in memory,
// values still sealed, and read again only when the file on disk has changed; every change
// rewrites the file whole and atomically before the command answers.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/config_dir.h"
#include "util/result.h"

namespace velmora {

using Keystore = std::map<std::string, std::string>;

inline constexpr const char* kKeystoreFileName = "vl_keystore.json";
// The entry that records which key sealed the file ("secret-service" or "key-file"); it is the
// store's own and no command reads, writes or deletes it.
inline constexpr const char* kKeystoreSealedWithKey = "vlenc:sealed-with";

// The file's path, creating the folder (and its parents) when missing.
Result<std::filesystem::path> keystore_path(const ConfigDirSource& app);

// One value, opened. Null when absent, or when damaged (a sealed value that does not open with
// the store's key, a plain value in a sealed store); an error naming the cause when the file or
// the key cannot be read now (I/O error, keyring locked or unreachable).
Result<std::optional<std::string>> keystore_get(const std::filesystem::path& path, const std::string& key);

// Sets (a value) or removes (nullopt) keys in one read-modify-write under the store's file lock.
// Refused, with nothing written, while the file or the key cannot be read. A file that cannot
// be read in full (malformed, damaged values) is first kept aside, then rewritten without the
// damaged part.
using KeystoreChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
Status keystore_change(const std::filesystem::path& path, const KeystoreChanges& changes);

// Every value, opened (damaged ones left out); fails as keystore_get does.
Result<Keystore> load_keystore(const std::filesystem::path& path);
// Replaces the whole store, as keystore_change does.
Status save_keystore(const std::filesystem::path& path, const Keystore& store);

// Removes every set-aside copy of the store and the temporary files of interrupted writes, so
// that no old copy of a removed value stays on disk.
void keystore_remove_old_copies(const std::filesystem::path& path);

// The exact text a store is written as (values as given; the store seals them first).
std::string keystore_written_form(const Keystore& store);
// Whether the desktop's Secret Service may hold the master key (default true); tests turn it
// off so the key file beside the store is used.
void keystore_use_secret_service(bool allowed);
// Tests: runs right before the finished temporary file replaces the store.
void keystore_set_before_rename_hook_for_test(std::function<void()> hook);
// Tests: forget every store and key held in memory, as a new process would start.
void keystore_forget_for_test();

Result<std::optional<std::string>> secure_store_get(const ConfigDirSource& app, const std::string& key);
Status secure_store_set(const ConfigDirSource& app, const std::string& key, const std::string& value);
Status secure_store_delete(const ConfigDirSource& app, const std::string& key);

}  // namespace velmora
