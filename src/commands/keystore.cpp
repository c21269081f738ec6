// The secure store.
//
// File: `vl_keystore.json` in the per-user configuration folder, one flat JSON object of text
// keys to text values, written as
//
//   {
//     "key": "value",
//     "other": "value"
//   }
//
// (two-space indent, ": " after each key, standard JSON escaping with non-ASCII characters
// unescaped, no line break after the closing brace; the empty store is "{}").
//
// Values at rest: each value is sealed with AES-256-GCM under a per-user master key and
// written as the text
//
//   "vlenc:v1:" + base64( nonce (12 bytes) | ciphertext | tag (16 bytes) )
//
// with the entry's key as additional authenticated data, so a sealed value cannot be moved to
// another key. A value without the prefix is a plain value from an older file: it reads as it
// stands and is sealed at the next write. A sealed value that does not open (another master
// key, a damaged text) reads as absent.
//
// Master key: 32 random bytes. It is looked for first in the key file `vl_keystore.key` beside
// the store (readable by the user alone), then in the desktop's Secret Service (libsecret)
// when a session bus exists and the default keyring is unlocked; a new key goes to the Secret
// Service when it is usable, else to the key file, and the program says so once on standard
// error.
//
// Saving: a temporary file in the same folder is written, flushed to disk and renamed over the
// store, so a write that stops halfway leaves the old file whole. A store file that exists but
// cannot be read back in full (unreadable, malformed, or holding values that do not open) is
// first renamed aside as `vl_keystore.json.broken-<UTC time>` so the change does not destroy it.

#include "commands/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSealPrefix = "vlenc:v1:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
using MasterKey = std::array<unsigned char, 32>;

std::string errno_text(int err) { return std::strerror(err); }

std::string json_text(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string base64_encode(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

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

// ---- sealing -----------------------------------------------------------------------------

std::optional<std::string> seal(const MasterKey& key, const std::string& name, const std::string& value) {
  std::vector<unsigned char> buf(kNonceSize + value.size() + kTagSize);
  if (RAND_bytes(buf.data(), kNonceSize) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  int len = 0;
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

bool is_sealed(const std::string& stored) { return stored.starts_with(kSealPrefix); }

std::optional<std::string> open_sealed(const MasterKey& key, const std::string& name, const std::string& stored) {
  auto raw = base64_decode(std::string_view(stored).substr(kSealPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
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
  if (!ok) return std::nullopt;
  return out;
}

// ---- the master key ----------------------------------------------------------------------

std::atomic<bool> g_secret_service_allowed{true};

const SecretSchema* secret_schema() {
  static const SecretSchema schema = {
      "com.velmoralabs.shell.Keystore",
      SECRET_SCHEMA_NONE,
      {{"folder", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

std::optional<MasterKey> key_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto raw = base64_decode(text);
  if (!raw || raw->size() != 32) return std::nullopt;
  MasterKey key;
  std::memcpy(key.data(), raw->data(), 32);
  return key;
}

// Whether the Secret Service runs and its default collection exists and is unlocked; the store
// never makes it show a prompt (creating or unlocking a keyring), which would hold the UI thread.
bool secret_service_usable() {
  if (!g_secret_service_allowed || !session_bus_present()) return false;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    if (err) g_error_free(err);
    return false;
  }
  SecretCollection* def = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &err);
  if (err) g_error_free(err);
  bool usable = def && !secret_collection_get_locked(def);
  if (def) g_object_unref(def);
  g_object_unref(service);
  return usable;
}

// What the Secret Service holds for this folder: a key, nothing, or unreachable (nullopt).
std::optional<std::optional<MasterKey>> secret_service_lookup(const std::string& folder) {
  if (!secret_service_usable()) return std::nullopt;
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(secret_schema(), nullptr, &err, "folder", folder.c_str(), nullptr);
  if (err) {
    g_error_free(err);
    return std::nullopt;
  }
  if (!text) return std::optional<MasterKey>{};
  auto key = key_from_text(text);
  secret_password_free(text);
  return key ? std::optional<MasterKey>(key) : std::optional<MasterKey>{};
}

bool secret_service_store(const std::string& folder, const MasterKey& key) {
  std::string text = base64_encode(key.data(), key.size());
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(secret_schema(), SECRET_COLLECTION_DEFAULT, "Velmora secure store key",
                                           text.c_str(), nullptr, &err, "folder", folder.c_str(), nullptr);
  if (err) g_error_free(err);
  return ok;
}

Result<MasterKey> read_key_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{"cannot read the secure store's key file: " + errno_text(errno)};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = key_from_text(text);
  if (!key) return Error{"the secure store's key file is damaged"};
  return *key;
}

Status write_key_file(const fs::path& file, const MasterKey& key) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error{errno_text(errno)};
  std::string text = base64_encode(key.data(), key.size()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return Error{errno_text(err)};
  }
  return ok_status();
}

// The master key of the store in `folder`, created on first use. `create` false: only an
// existing key (reading never creates one).
Result<std::optional<MasterKey>> master_key(const fs::path& folder, bool create) {
  static std::mutex mutex;
  static std::map<std::string, MasterKey> cache;
  static bool told = false;
  std::lock_guard<std::mutex> g(mutex);
  std::string id = folder.string();
  if (auto it = cache.find(id); it != cache.end()) return std::optional<MasterKey>(it->second);

  fs::path key_file = folder / "vl_keystore.key";
  auto remember = [&](const MasterKey& key, bool from_file) {
    cache[id] = key;
    if (from_file && !told) {
      told = true;
      std::fprintf(stderr,
                   "velmora: no Secret Service reachable; the secure store's key is kept in %s, readable by "
                   "this user only\n",
                   key_file.c_str());
    }
    return std::optional<MasterKey>(key);
  };

  std::error_code ec;
  if (fs::exists(key_file, ec)) {
    auto key = read_key_file(key_file);
    if (!key) return Error{key.error()};
    return remember(key.value(), true);
  }
  auto service = secret_service_lookup(id);
  if (service && *service) return remember(**service, false);
  if (!create) return std::optional<MasterKey>{};

  MasterKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Error{"no random bytes for the store key"};
  if (service && secret_service_store(id, key)) return remember(key, false);
  if (auto st = write_key_file(key_file, key); !st) return Error{st.error()};
  return remember(key, true);
}

// ---- reading the file ----------------------------------------------------------------------

struct FileRead {
  enum Kind { Missing, Unreadable, Malformed, Parsed } kind = Missing;
  Keystore stored;  // values as written in the file (sealed or plain)
};

FileRead read_file(const fs::path& path) {
  FileRead r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    r.kind = fs::exists(path, ec) ? FileRead::Unreadable : FileRead::Missing;
    return r;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    r.kind = FileRead::Unreadable;
    return r;
  }
  r.kind = FileRead::Malformed;
  // The JSON reader would skip a byte-order mark; the store's file never has one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return r;
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return r;
  Keystore stored;
  for (auto& [k, v] : doc.items()) {
    if (!v.is_string()) return r;
    stored[k] = v.get<std::string>();
  }
  r.kind = FileRead::Parsed;
  r.stored = std::move(stored);
  return r;
}

// Opens every value; `all_opened` tells whether anything had to be left out.
Keystore open_all(const fs::path& path, const Keystore& stored, bool& all_opened) {
  all_opened = true;
  Keystore out;
  std::optional<MasterKey> key;
  bool key_looked_up = false;
  for (const auto& [k, v] : stored) {
    if (!is_sealed(v)) {
      out[k] = v;
      continue;
    }
    if (!key_looked_up) {
      key_looked_up = true;
      auto mk = master_key(path.parent_path(), false);
      if (mk) key = mk.value();
    }
    std::optional<std::string> plain = key ? open_sealed(*key, k, v) : std::nullopt;
    if (plain) out[k] = std::move(*plain);
    else all_opened = false;
  }
  return out;
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Status set_aside(const fs::path& path) {
  std::string base = path.string() + ".broken-" + utc_stamp();
  fs::path target = base;
  std::error_code ec;
  for (int i = 1; fs::exists(target, ec); ++i) target = base + "-" + std::to_string(i);
  if (std::rename(path.c_str(), target.c_str()) != 0) return Error{errno_text(errno)};
  std::fprintf(stderr, "velmora: the secure store could not be read in full; it was kept as %s\n", target.c_str());
  return ok_status();
}

std::function<void()> g_before_rename_hook;

}  // namespace

void keystore_use_secret_service(bool allowed) { g_secret_service_allowed = allowed; }
void keystore_set_before_rename_hook_for_test(std::function<void()> hook) { g_before_rename_hook = std::move(hook); }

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

Keystore load_keystore(const fs::path& path) {
  FileRead r = read_file(path);
  if (r.kind != FileRead::Parsed) return {};
  bool all_opened = true;
  return open_all(path, r.stored, all_opened);
}

Status save_keystore(const fs::path& path, const Keystore& store) {
  Keystore sealed;
  if (!store.empty()) {
    auto key = master_key(path.parent_path(), true);
    if (!key) return Error{key.error()};
    for (const auto& [k, v] : store) {
      auto s = seal(*key.value(), k, v);
      if (!s) return Error{"cannot encrypt the secure store"};
      sealed[k] = std::move(*s);
    }
  }
  std::string text = keystore_written_form(sealed);

  // Keep a file that cannot be read back in full before replacing it.
  FileRead before = read_file(path);
  bool keep_aside = before.kind == FileRead::Unreadable || before.kind == FileRead::Malformed;
  if (before.kind == FileRead::Parsed) {
    bool all_opened = true;
    (void)open_all(path, before.stored, all_opened);
    keep_aside = !all_opened;
  }
  if (keep_aside) {
    if (auto st = set_aside(path); !st) return st;
  }


  std::string tmpl = (path.parent_path() / ".vl_keystore.json.XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return Error{errno_text(errno)};
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Error{errno_text(err)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error{errno_text(err)};
  }
  if (g_before_rename_hook) g_before_rename_hook();
  if (std::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Error{errno_text(err)};
  }
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok_status();
}

Result<std::optional<std::string>> secure_store_get(const ConfigDirSource& app, const std::string& key) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  Keystore store = load_keystore(path.value());
  auto it = store.find(key);
  if (it == store.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Status secure_store_set(const ConfigDirSource& app, const std::string& key, const std::string& value) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  Keystore store = load_keystore(path.value());
  store[key] = value;
  return save_keystore(path.value(), store);
}

Status secure_store_delete(const ConfigDirSource& app, const std::string& key) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  Keystore store = load_keystore(path.value());
  store.erase(key);
  return save_keystore(path.value(), store);
}

}  // namespace velmora
