/*
 * Seals and opens single store values with AES-256-GCM under a 32-byte master key. That key lives
 * either in a Secret Service item tagged with the store's folder or in a key file inside that
 * folder. existing_master_key only looks a key up in the recorded source. master_key_for_new_store
 * tries the key file, then the keyring, then makes a key and stores it in the keyring or, failing
 * that, in a new key file. Found keys are cached per folder under one mutex, and notices go to
 * stderr once per process.
 */
#include "commands/keystore_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "shell/desktop_choices.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSealPrefix = "vlenc:v1:";
// A sealed value holds a random 12-byte nonce, the ciphertext (as long as the value) and a 16-byte
// tag. The value abc takes 31 bytes, which base64 turns into 44 characters after the prefix.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr const char* kLockedText =
    "Il portachiavi del desktop è bloccato: sbloccalo per aprire l'archivio sicuro.";
constexpr const char* kUnreachableText = "Il portachiavi del desktop non è raggiungibile: ";

std::string errno_text(int err) { return std::strerror(err); }

// Base64 gives four characters per three bytes, padded, so a 32-byte key becomes 4 * 11 = 44
// characters ending in one '='.
std::string base64_encode(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// EVP_DecodeBlock counts padding as zero bytes, so the '=' signs are subtracted: 44 characters
// ending in one '=' decode to 33 bytes, of which 32 are kept. Lengths that are not a multiple of
// four are refused.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

// Trailing newlines are dropped because the key file ends in one. Anything other than exactly 32
// decoded bytes is treated as no key, and the decoded copy is wiped.
std::optional<MasterKey> key_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto raw = base64_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  MasterKey key;
  std::memcpy(key.data(), raw->data(), 32);
  OPENSSL_cleanse(raw->data(), raw->size());
  return key;
}

// Each distinct line once per process.
void tell_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> g(mutex);
  if (told.insert(line).second) std::fprintf(stderr, "velmora: %s\n", line.c_str());
}

// ---- the Secret Service ------------------------------------------------------------------

std::atomic<bool> g_secret_service_allowed{true};

const SecretSchema* secret_schema() {
  // The schema has one string attribute, folder, plus the null terminator entry. Items are
  // searched and stored by folder path, so each store folder has its own key.
  static const SecretSchema schema = {
      "com.velmoralabs.shell.Keystore",
      SECRET_SCHEMA_NONE,
      {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct Keyring {
  enum State { Unreachable, Locked, Open } state = Unreachable;
  std::optional<MasterKey> key;  // the folder's key, when Open and present
  bool can_store = false;        // Open with a default collection
  std::string detail;            // why it is unreachable
};

std::string take_error(GError*& err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  err = nullptr;
  return text;
}

// Asks the Secret Service for the folder's key without ever making it prompt (unlocking or
// creating a keyring would hold the calling thread on a dialog).
Keyring ask_keyring(const std::string& folder, SecretService** keep_service = nullptr) {
  Keyring r;
  // When turned off, the keyring is reported Unreachable with the detail not in use. Keyring
  // lookups then fail, while master_key_for_new_store falls back to the key file.
  if (!g_secret_service_allowed) {
    r.detail = "not in use";
    return r;
  }
  if (!session_bus_present(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"))) {
    r.detail = "no session bus";
    return r;
  }
  GError* err = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    nullptr, &err);
  if (!service) {
    r.detail = take_error(err, "no Secret Service");
    return r;
  }
  GHashTable* attrs = secret_attributes_build(secret_schema(), "folder", folder.c_str(), nullptr);
  // SECRET_SEARCH_ALL returns every matching item, and LOAD_SECRETS loads the secrets of unlocked
  // ones. Without an unlock flag, locked items stay locked and nothing prompts.
  GList* items = secret_service_search_sync(service, secret_schema(), attrs,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &err);
  g_hash_table_unref(attrs);
  if (err) {
    r.detail = take_error(err, "search failed");
    g_object_unref(service);
    return r;
  }
  bool locked_item = false;
  // The first unlocked item whose secret decodes to a key wins. An undecodable one lets the next
  // be tried, and locked items are only noted.
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      locked_item = true;
      continue;
    }
    if (r.key) continue;
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize n = 0;
      const gchar* text = secret_value_get(value, &n);
      r.key = key_from_text(std::string_view(text, n));
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);

  SecretCollection* def = nullptr;
  // The default collection is looked at only when no key was found; its lookup error is dropped,
  // leaving def null.
  if (!r.key) {
    def = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) take_error(err, "");
  }
  // A found key means Open even if other matching items are locked. With no key, a locked item or
  // a locked default collection means Locked; otherwise the state is Open, storable only with a
  // default collection.
  if (r.key) {
    r.state = Keyring::Open;
  } else if (locked_item || (def && secret_collection_get_locked(def))) {
    // A locked keyring shows none of its items: the key may well be in it.
    r.state = Keyring::Locked;
  } else {
    r.state = Keyring::Open;
    r.can_store = def != nullptr;
  }
  if (def) g_object_unref(def);
  if (keep_service) *keep_service = service;
  else g_object_unref(service);
  return r;
}

bool keyring_store(SecretService* service, const std::string& folder, const MasterKey& key) {
  // The key is stored as the same base64 text that key_from_text reads back, in the default
  // collection. The error detail is dropped and only success is returned.
  std::string text = base64_encode(key.data(), key.size());
  SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
  OPENSSL_cleanse(text.data(), text.size());
  GHashTable* attrs = secret_attributes_build(secret_schema(), "folder", folder.c_str(), nullptr);
  GError* err = nullptr;
  gboolean ok = secret_service_store_sync(service, secret_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                                          "Velmora secure store key", value, nullptr, &err);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
  if (err) g_error_free(err);
  return ok;
}

// ---- the key file ------------------------------------------------------------------------

// The key in the key file; nothing when there is no key file.
Result<std::optional<MasterKey>> read_key_file(const fs::path& file) {
  // O_NOFOLLOW refuses a symbolic link. A missing file means there is no key file, not an error.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<MasterKey>{};
    return Error{"Impossibile leggere la chiave dell'archivio sicuro: " + errno_text(errno)};
  }
  char buf[128];
  ssize_t n;
  // A single read of at most 128 bytes, enough for the 44 characters and newline that
  // write_key_file writes.
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return Error{"Impossibile leggere la chiave dell'archivio sicuro: " + errno_text(err)};
  auto key = key_from_text(std::string_view(buf, static_cast<std::size_t>(n)));
  OPENSSL_cleanse(buf, sizeof buf);
  // A key file that does not decode is an error rather than treated as absent, so
  // master_key_for_new_store stops instead of making a new key.
  if (!key) return Error{"La chiave dell'archivio sicuro (" + std::string(kKeyFileName) + ") è danneggiata."};
  return std::optional<MasterKey>(*key);
}

Status write_key_file(const fs::path& file, const MasterKey& key) {
  // O_EXCL never overwrites a key file: creation fails if one already exists. Mode 0600 keeps it
  // to this user.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{errno_text(errno)};
  std::string text = base64_encode(key.data(), key.size()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  OPENSSL_cleanse(text.data(), text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return Error{errno_text(err)};
  }
  int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

// Both key functions hold this mutex for their whole run, keyring calls included, so two threads
// in this process cannot make two keys for one folder.
std::mutex g_mutex;
std::map<std::string, FoundKey> g_cache;  // by folder

std::string key_file_line(const fs::path& file) {
  return "the secure store's key is kept in " + file.string() + ", readable by this user only";
}

Result<std::optional<FoundKey>> from_key_file(const fs::path& file) {
  auto key = read_key_file(file);
  if (!key) return Error{key.error()};
  if (!key.value()) return std::optional<FoundKey>{};
  tell_once(key_file_line(file));
  return std::optional<FoundKey>(FoundKey{*key.value(), KeySource::KeyFile});
}

Result<std::optional<FoundKey>> from_keyring(const std::string& folder) {
  Keyring k = ask_keyring(folder);
  // Locked and Unreachable become errors, each with a one-time notice. Open with no key means the
  // folder has no key yet.
  switch (k.state) {
    case Keyring::Locked:
      tell_once("the desktop keyring that holds the secure store's key is locked; the store stays closed until "
                "it is unlocked");
      return Error{kLockedText};
    case Keyring::Unreachable:
      tell_once("the desktop keyring that holds the secure store's key cannot be reached (" + k.detail +
                "); the store stays closed");
      return Error{kUnreachableText + k.detail};
    case Keyring::Open:
      break;
  }
  if (!k.key) return std::optional<FoundKey>{};
  return std::optional<FoundKey>(FoundKey{*k.key, KeySource::SecretService});
}

}  // namespace

// Only the prefix is checked, so a damaged body after it still counts as sealed.
bool is_sealed_text(const std::string& stored) { return stored.starts_with(kSealPrefix); }

std::optional<std::string> seal_value(const MasterKey& key, const std::string& name, const std::string& value) {
  // The layout is nonce, ciphertext, tag. A fresh random nonce each time means sealing the same
  // value twice gives different texts.
  std::vector<unsigned char> buf(kNonceSize + value.size() + kTagSize);
  if (RAND_bytes(buf.data(), kNonceSize) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  // The entry's name goes in as associated data before the value, so opening under another name
  // fails the tag check. The final GCM call writes no bytes.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), buf.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_EncryptUpdate(ctx, buf.data() + kNonceSize, &len,
                              reinterpret_cast<const unsigned char*>(value.data()),
                              static_cast<int>(value.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, buf.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, buf.data() + kNonceSize + value.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return std::string(kSealPrefix) + base64_encode(buf.data(), buf.size());
}

std::optional<std::string> open_sealed_value(const MasterKey& key, const std::string& name, const std::string& stored) {
  // Returns null for text without the prefix, bad base64, or a body shorter than nonce plus tag.
  // It also returns null when the key, name or any byte does not match the tag, wiping the partial
  // plaintext first.
  if (!is_sealed_text(stored)) return std::nullopt;
  auto raw = base64_decode(std::string_view(stored).substr(kSealPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  // Ciphertext length: 31 decoded bytes give 31 - 12 - 16 = 3.
  std::size_t n = raw->size() - kNonceSize - kTagSize;
  std::string out(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                              static_cast<int>(name.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, raw->data() + kNonceSize,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, raw->data() + kNonceSize + n) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void master_key_use_secret_service(bool allowed) { g_secret_service_allowed = allowed; }

void master_key_forget_cached() {
  std::lock_guard<std::mutex> g(g_mutex);
  g_cache.clear();
}

Result<std::optional<FoundKey>> existing_master_key(const fs::path& folder, std::optional<KeySource> recorded) {
  std::lock_guard<std::mutex> g(g_mutex);
  const std::string id = folder.string();
  const fs::path key_file = folder / kKeyFileName;
  // A cached key counts only when no source is recorded or when it came from the recorded source.
  if (auto it = g_cache.find(id); it != g_cache.end() && (!recorded || it->second.source == *recorded)) {
    // A key file removed meanwhile takes its key with it.
    std::error_code ec;
    // Keyring keys are reused without asking again; key-file keys are reused only while the file
    // still exists.
    if (it->second.source == KeySource::SecretService || fs::exists(key_file, ec)) {
      return std::optional<FoundKey>(it->second);
    }
    g_cache.erase(it);
  }
  Result<std::optional<FoundKey>> found = std::optional<FoundKey>{};
  if (recorded == KeySource::KeyFile) {
    found = from_key_file(key_file);
  } else if (recorded == KeySource::SecretService) {
    found = from_keyring(id);
  } else {
    // A store written before the source was recorded: the key file won when there was one.
    std::error_code ec;
    found = fs::exists(key_file, ec) ? from_key_file(key_file) : from_keyring(id);
  }
  // Only found keys are cached; errors and absences are asked afresh next time.
  if (found && found.value()) g_cache[id] = *found.value();
  return found;
}

Result<FoundKey> master_key_for_new_store(const fs::path& folder) {
  std::lock_guard<std::mutex> g(g_mutex);
  // Asked afresh (this is rare): a key remembered in memory may be gone from its place.
  const std::string id = folder.string();
  const fs::path key_file = folder / kKeyFileName;
  auto remember = [&](const FoundKey& k) -> Result<FoundKey> {
    g_cache[id] = k;
    return k;
  };

  // The key file is tried first; a read error or a damaged key stops here without making a key.
  auto in_file = from_key_file(key_file);
  if (!in_file) return Error{in_file.error()};
  if (in_file.value()) return remember(*in_file.value());

  SecretService* service = nullptr;
  Keyring k = ask_keyring(id, &service);
  if (k.key) {
    if (service) g_object_unref(service);
    return remember(FoundKey{*k.key, KeySource::SecretService});
  }
  MasterKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    if (service) g_object_unref(service);
    return Error{"Nessun byte casuale per la chiave dell'archivio sicuro."};
  }
  std::string why;
  // The new key is stored in the keyring only when it is Open, has a default collection and
  // accepts the key; otherwise the key goes to a new key file.
  if (k.state == Keyring::Open && k.can_store && keyring_store(service, id, key)) {
    g_object_unref(service);
    return remember(FoundKey{key, KeySource::SecretService});
  }
  if (service) g_object_unref(service);
  switch (k.state) {
    case Keyring::Locked: why = "the desktop keyring is locked"; break;
    case Keyring::Unreachable: why = "no Secret Service reachable (" + k.detail + ")"; break;
    case Keyring::Open:
      why = k.can_store ? "the desktop keyring did not take the key" : "the desktop keyring has no default collection";
      break;
  }
  if (Status st = write_key_file(key_file, key); !st) return Error{st.error()};
  tell_once(why + "; " + key_file_line(key_file));
  return remember(FoundKey{key, KeySource::KeyFile});
}

}  // namespace velmora
