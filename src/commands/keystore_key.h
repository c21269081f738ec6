#pragma once
// The secure store's master key and the sealing of values with it.
//
// A value at rest is "vlenc:v1:" + base64(nonce (12) | AES-256-GCM ciphertext | tag (16)), with
// the entry's key as additional authenticated data, so a sealed value cannot be moved to another
// key. The master key (32 random bytes) lives either in the desktop's Secret Service (an item of
// the default keyring, found by the store's folder) or in the key file `vl_keystore.key` beside
// the store, readable by the user alone. Which of the two sealed a store is recorded in the store.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace velmora {

using MasterKey = std::array<unsigned char, 32>;

enum class KeySource { SecretService, KeyFile };

inline constexpr const char* kKeyFileName = "vl_keystore.key";

bool is_sealed_text(const std::string& stored);
std::optional<std::string> seal_value(const MasterKey& key, const std::string& name, const std::string& value);
std::optional<std::string> open_sealed_value(const MasterKey& key, const std::string& name,
                                             const std::string& stored);

// The key that sealed the store in `folder`. `recorded`: the source the store names (none for
// files written before the record existed: the key file when there is one, else the Secret
// Service). Answers nothing when the key is gone for good (no key file; no item in an unlocked
// keyring), and an error naming the cause when it exists but cannot be reached now (keyring
// locked or unreachable, key file unreadable).
struct FoundKey {
  MasterKey key;
  KeySource source;
};
Result<std::optional<FoundKey>> existing_master_key(const std::filesystem::path& folder,
                                                    std::optional<KeySource> recorded);

// A key for a store that holds no sealed value: the key file when one exists, else the keyring's
// item for the folder, else a new key, kept by the keyring when it is unlocked and otherwise in
// a new key file (the program says once on standard error why).
Result<FoundKey> master_key_for_new_store(const std::filesystem::path& folder);

// Whether the Secret Service may be asked at all (default true); tests turn it off.
void master_key_use_secret_service(bool allowed);
// Tests: forget the keys remembered in memory, as a new process would start.
void master_key_forget_cached();

}  // namespace velmora
