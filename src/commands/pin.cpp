#include "commands/pin.h"

#include <openssl/evp.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
extern "C" BOOLEAN NTAPI SystemFunction036(PVOID buffer, ULONG length);  // RtlGenRandom, advapi32
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "commands/integrations.h"

// The pepper is a build setting (CMake cache variable VELMORA_PIN_PEPPER).
#ifndef VELMORA_PIN_PEPPER
#error "VELMORA_PIN_PEPPER must be defined by the build"
#endif

namespace velmora {
namespace {

const char* json_bool(bool b) { return b ? "true" : "false"; }

// One reusable SHA-256 context over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
    if (!md_ || !ctx_) throw std::runtime_error("SHA-256 unavailable");
  }

  // SHA-256 of `in` into the 32 bytes at `out` (which may overlap `in`).
  void digest(std::span<const std::uint8_t> in, std::uint8_t* out) {
    unsigned int len = 0;
    const bool ok = EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx_.get(), in.data(), in.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == 32;
    if (!ok) throw std::runtime_error("SHA-256 failed");
  }

 private:
  struct FreeMd {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  struct FreeCtx {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD, FreeMd> md_;
  std::unique_ptr<EVP_MD_CTX, FreeCtx> ctx_;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_six_or_more_ascii_digits(std::string_view pin) {
  return pin.size() >= 6 && std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

JsonText to_json_text(const PinStatus& status) {
  return std::string("{\"has_pin\":") + json_bool(status.has_pin) +
         ",\"biometric_available\":" + json_bool(status.biometric_available) +
         ",\"failed_attempts\":" + std::to_string(status.failed_attempts) + "}";
}

JsonText to_json_text(const VerifyResult& result) {
  return std::string("{\"valid\":") + json_bool(result.valid) +
         ",\"remaining_attempts\":" + std::to_string(result.remaining_attempts) +
         ",\"wiped\":" + json_bool(result.wiped) + "}";
}

std::string_view pin_pepper() { return VELMORA_PIN_PEPPER; }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  // Keep the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string derive_pin_hash(std::string_view trimmed_pin, std::string_view salt_text) {
  Sha256 sha;
  // Each round hashes 36 bytes: the previous digest, then the round number (little-endian).
  std::array<std::uint8_t, 36> block{};
  const std::string first = std::string(salt_text) + std::string(pin_pepper()) + std::string(trimmed_pin);
  sha.digest(bytes_of(first), block.data());
  for (std::uint32_t i = 0; i < kPinHashRounds; ++i) {
    block[32] = static_cast<std::uint8_t>(i);
    block[33] = static_cast<std::uint8_t>(i >> 8);
    block[34] = static_cast<std::uint8_t>(i >> 16);
    block[35] = static_cast<std::uint8_t>(i >> 24);
    sha.digest(block, block.data());
  }
  return hex_lower(std::span(block).first<32>());
}

Status system_random(std::span<std::uint8_t> out) {
#ifdef _WIN32
  const auto size = static_cast<ULONG>(out.size());
  if (BCryptGenRandom(nullptr, out.data(), size, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0) return ok_status();
  if (SystemFunction036(out.data(), size)) return ok_status();
  return Error{std::system_category().message(static_cast<int>(GetLastError()))};
#else
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::system_category().message(errno)};
    }
    filled += static_cast<std::size_t>(n);
  }
  return ok_status();
#endif
}

namespace {

// The stored salt and hash; each is absent when the store lacks it.
struct StoredPin {
  std::optional<std::string> salt;
  std::optional<std::string> hash;
};

Result<StoredPin> read_stored_pin(const std::filesystem::path& path) {
  auto salt = keystore_get(path, kPinSaltKey);
  if (!salt) return Error{salt.error()};
  auto hash = keystore_get(path, kPinHashKey);
  if (!hash) return Error{hash.error()};
  return StoredPin{std::move(salt.value()), std::move(hash.value())};
}

}  // namespace

Result<PinStatus> vault_pin_status(const ConfigDirSource& app, SecurityState& state,
                                   SystemIntegrations& integrations) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  auto stored = read_stored_pin(path.value());
  if (!stored) return Error{stored.error()};

  PinStatus status;
  status.has_pin = stored.value().hash.has_value() && stored.value().salt.has_value();
  {
    auto guard = state.failed_attempts.lock();
    if (guard.poisoned()) return Error{kPoisonedLockText};
    status.failed_attempts = *guard;
  }
  status.biometric_available = integrations.consent_available();
  return status;
}

Status vault_pin_set(const ConfigDirSource& app, SecurityState& state, const std::string& pin,
                     const RandomSource& random) {
  const std::string trimmed = trim_unicode_whitespace(pin);
  if (!is_six_or_more_ascii_digits(trimmed)) return Error{kPinTooShortText};

  std::array<std::uint8_t, 16> salt_bytes{};
  if (auto drawn = random(salt_bytes); !drawn) return drawn;
  const std::string salt = hex_lower(salt_bytes);
  const std::string hash = derive_pin_hash(trimmed, salt);

  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  if (auto saved = keystore_change(path.value(), {{kPinSaltKey, salt}, {kPinHashKey, hash}}); !saved) return saved;

  auto guard = state.failed_attempts.lock();
  if (!guard.poisoned()) *guard = 0;
  return ok_status();
}

Result<VerifyResult> vault_pin_verify(const ConfigDirSource& app, SecurityState& state,
                                      const std::string& pin) {
  auto path = keystore_path(app);
  if (!path) return Error{path.error()};
  auto stored = read_stored_pin(path.value());
  if (!stored) return Error{stored.error()};
  if (!stored.value().salt || !stored.value().hash) return Error{kPinNotConfiguredText};
  const std::string& stored_hash = *stored.value().hash;

  const std::string computed = derive_pin_hash(trim_unicode_whitespace(pin), *stored.value().salt);

  auto guard = state.failed_attempts.lock();
  if (guard.poisoned()) return Error{kPoisonedLockText};

  // The fifth failure in a row removes the stored session and credentials, still under the
  // lock, together with every old copy of the store that could still hold them (set-aside
  // copies, temporary files of interrupted writes). When that write fails, the counter stays at
  // the limit and no PIN is compared any more: every later attempt, the right PIN included,
  // first retries the wipe and answers its error until the wipe is on disk. The vault thus never
  // reports a wipe that did not happen, and never opens for further guesses while the file
  // cannot be written.
  const auto wipe = [&]() -> Result<VerifyResult> {
    Status saved = keystore_change(path.value(), {{"session", std::nullopt}, {"credentials", std::nullopt}});
    keystore_remove_old_copies(path.value());
    if (!saved) return Error{saved.error()};
    *guard = 0;
    return VerifyResult{false, 0, true};
  };
  if (*guard >= kMaxPinAttempts) return wipe();

  if (constant_time_equals(computed, stored_hash)) {
    *guard = 0;
    return VerifyResult{true, kMaxPinAttempts, false};
  }
  *guard += 1;
  if (*guard < kMaxPinAttempts) return VerifyResult{false, kMaxPinAttempts - *guard, false};
  return wipe();
}

}  // namespace velmora
