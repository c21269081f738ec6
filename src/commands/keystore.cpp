// The secure store.
//
// File: `vl_keystore.json` in the per-user configuration folder, one flat JSON object of text
// keys to text values, written as
//
//   {
//     "key": "vlenc:v1:...",
//     "vlenc:sealed-with": "secret-service"
//   }
//
// (two-space indent, ": " after each key, standard JSON escaping with non-ASCII characters
// unescaped, no line break after the closing brace; the empty store is "{}").
//
// Every value is sealed (keystore_key.h); the entry `vlenc:sealed-with` records where the key
// that sealed them lives. A file without that entry and without any sealed value is an older
// unsealed file: its values read as they stand, and the next write seals them. In a sealed file
// a value without the seal is refused as damaged, so nobody can plant a value without the key.
//
// What cannot be read now (the file: a folder, permission denied, an I/O error; the key: the
// keyring locked or unreachable, the key file unreadable) is an error naming the cause, and no
// change is written until it can be read again. What is damaged (a malformed file, a sealed
// value that does not open with the store's key, a plain value in a sealed file) reads as
// absent, and the next change first keeps the file aside as `vl_keystore.json.broken-<time>`.
//
// Memory: the parsed file (values still sealed) is kept per path and read again only when the
// file's identity (device, inode, size, modification time) has changed. Changes run under an
// exclusive lock on `.vl_keystore.lock` beside the store and write the file atomically.

#include "commands/keystore.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/keystore_file.h"
#include "commands/keystore_key.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecretServiceRecord = "secret-service";
constexpr const char* kKeyFileRecord = "key-file";

struct Cached {
  bool loaded = false;
  FileIdentity identity;
  StoreFile::Kind kind = StoreFile::Missing;
  std::map<std::string, std::string> entries;  // as stored, without the record
  std::optional<KeySource> recorded;
  bool sealed = false;         // the record or a sealed value is present
  std::set<std::string> opens;  // sealed entries known to open with the store's key
};

std::mutex g_mutex;
std::map<std::string, Cached> g_stores;  // by path
std::set<std::string> g_swept;           // folders cleared of stale temporary files

std::string reserved_text() {
  return std::string("La chiave \"") + kKeystoreSealedWithKey + "\" è riservata all'archivio sicuro.";
}

std::string json_text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Cached from_file(StoreFile f) {
  Cached c;
  c.loaded = true;
  c.identity = f.identity;
  c.kind = f.kind;
  if (auto it = f.entries.find(kKeystoreSealedWithKey); it != f.entries.end()) {
    c.sealed = true;
    if (it->second == kSecretServiceRecord) c.recorded = KeySource::SecretService;
    if (it->second == kKeyFileRecord) c.recorded = KeySource::KeyFile;
    f.entries.erase(it);
  }
  for (const auto& [k, v] : f.entries) c.sealed = c.sealed || is_sealed_text(v);
  c.entries = std::move(f.entries);
  return c;
}

// Temporary files of writes that a crash interrupted: removed the first time this process
// touches the folder, under the store's lock so no write in progress loses its file.
void sweep_once(const fs::path& path, bool lock_held) {
  const std::string folder = path.parent_path().string();
  if (g_swept.contains(folder)) return;
  if (lock_held) {
    remove_store_temporaries(path);
  } else {
    auto lock = StoreFileLock::take(path);
    if (!lock) return;
    remove_store_temporaries(path);
  }
  g_swept.insert(folder);
}

// The store as the file now holds it.
Result<Cached*> current(const fs::path& path, bool lock_held) {
  sweep_once(path, lock_held);
  auto identity = store_file_identity(path);
  if (!identity) return Error{identity.error()};
  Cached& c = g_stores[path.string()];
  if (c.loaded && c.identity == identity.value()) return &c;
  auto file = read_store_file(path);
  if (!file) {
    c = Cached{};
    return Error{file.error()};
  }
  c = from_file(std::move(file.value()));
  return &c;
}

// One entry opened: its value, nothing when damaged, or why it cannot be opened now.
Result<std::optional<std::string>> open_entry(const fs::path& path, Cached& c, const std::string& name,
                                              const std::string& stored) {
  if (!is_sealed_text(stored)) return c.sealed ? std::nullopt : std::optional<std::string>(stored);
  auto key = existing_master_key(path.parent_path(), c.recorded);
  if (!key) return Error{key.error()};
  if (!key.value()) return std::optional<std::string>{};
  auto plain = open_sealed_value(key.value()->key, name, stored);
  if (plain) c.opens.insert(name);
  return plain;
}

Status change(const fs::path& path, const KeystoreChanges& changes, bool replace_all) {
  for (const auto& [k, v] : changes) {
    if (k == kKeystoreSealedWithKey) return Error{reserved_text()};
  }
  auto lock = StoreFileLock::take(path);
  if (!lock) return Error{lock.error()};
  auto cur = current(path, true);
  if (!cur) return Error{cur.error()};
  Cached& c = *cur.value();

  std::optional<FoundKey> key;
  if (c.sealed) {
    auto found = existing_master_key(path.parent_path(), c.recorded);
    if (!found) return Error{found.error()};
    key = found.value();
  }
  bool damaged = c.kind == StoreFile::Malformed;
  std::map<std::string, std::string> kept;     // sealed texts
  std::map<std::string, std::string> to_seal;  // plain values
  for (const auto& [k, v] : c.entries) {
    if (is_sealed_text(v)) {
      if (key && (c.opens.contains(k) || open_sealed_value(key->key, k, v))) kept[k] = v;
      else damaged = true;
    } else if (c.sealed) {
      damaged = true;
    } else {
      to_seal[k] = v;
    }
  }
  if (replace_all) {
    kept.clear();
    to_seal.clear();
  }
  for (const auto& [k, v] : changes) {
    kept.erase(k);
    if (v) to_seal[k] = *v;
    else to_seal.erase(k);
  }
  if (!to_seal.empty() && !key) {
    auto fresh = master_key_for_new_store(path.parent_path());
    if (!fresh) return Error{fresh.error()};
    key = fresh.value();
  }
  for (const auto& [k, v] : to_seal) {
    auto sealed = seal_value(key->key, k, v);
    if (!sealed) return Error{"Impossibile cifrare l'archivio sicuro."};
    kept[k] = std::move(*sealed);
  }

  if (damaged && c.identity.exists) {
    if (Status st = keep_store_file_aside(path); !st) return st;
  }
  Keystore written = kept;
  if (!kept.empty()) {
    written[kKeystoreSealedWithKey] = key->source == KeySource::SecretService ? kSecretServiceRecord : kKeyFileRecord;
  }
  if (Status st = write_store_file(path, keystore_written_form(written)); !st) return st;

  auto identity = store_file_identity(path);
  Cached next;
  next.loaded = identity.ok();
  if (identity) next.identity = identity.value();
  next.kind = StoreFile::Parsed;
  if (key && !kept.empty()) next.recorded = key->source;
  next.sealed = !kept.empty();
  for (const auto& [k, v] : kept) next.opens.insert(k);
  next.entries = std::move(kept);
  c = std::move(next);
  return ok_status();
}

}  // namespace

void keystore_use_secret_service(bool allowed) { master_key_use_secret_service(allowed); }
void keystore_set_before_rename_hook_for_test(std::function<void()> hook) {
  store_file_set_before_rename_hook(std::move(hook));
}

void keystore_forget_for_test() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_stores.clear();
  g_swept.clear();
  master_key_forget_cached();
}

std::string keystore_written_form(const Keystore& store) {
  if (store.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : store) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + json_text(k) + ": " + json_text(v);
  }
  out += "\n}";
  return out;
}

Result<fs::path> keystore_path(const ConfigDirSource& app) {
  auto dir = app.app_config_dir();
  if (!dir) return Error{"Cannot resolve app config dir: " + dir.error()};
  std::error_code ec;
  fs::create_directories(dir.value(), ec);
  if (ec) return Error{ec.message()};
  fs::permissions(dir.value(), fs::perms::owner_all, fs::perm_options::replace, ec);
  return dir.value() / kKeystoreFileName;
}

Result<std::optional<std::string>> keystore_get(const fs::path& path, const std::string& key) {
  if (key == kKeystoreSealedWithKey) return Error{reserved_text()};
  std::lock_guard<std::mutex> g(g_mutex);
  auto cur = current(path, false);
  if (!cur) return Error{cur.error()};
  Cached& c = *cur.value();
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::optional<std::string>{};
  return open_entry(path, c, it->first, it->second);
}

Status keystore_change(const fs::path& path, const KeystoreChanges& changes) {
  std::lock_guard<std::mutex> g(g_mutex);
  return change(path, changes, false);
}

Result<Keystore> load_keystore(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto cur = current(path, false);
  if (!cur) return Error{cur.error()};
  Cached& c = *cur.value();
  Keystore out;
  for (const auto& [k, v] : c.entries) {
    auto value = open_entry(path, c, k, v);
    if (!value) return Error{value.error()};
    if (value.value()) out[k] = std::move(*value.value());
  }
  return out;
}

Status save_keystore(const fs::path& path, const Keystore& store) {
  KeystoreChanges changes(store.begin(), store.end());
  std::lock_guard<std::mutex> g(g_mutex);
  return change(path, changes, true);
}

void keystore_remove_old_copies(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto lock = StoreFileLock::take(path);
  remove_store_copies_aside(path);
  if (lock) remove_store_temporaries(path);
}

Result<std::optional<std::string>> secure_store_get(const ConfigDirSource& app, const std::string& key) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  return keystore_get(path.value(), key);
}

Status secure_store_set(const ConfigDirSource& app, const std::string& key, const std::string& value) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  return keystore_change(path.value(), {{key, value}});
}

Status secure_store_delete(const ConfigDirSource& app, const std::string& key) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  return keystore_change(path.value(), {{key, std::nullopt}});
}

}  // namespace velmora
