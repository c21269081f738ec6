#pragma once
// The vault PIN: a salted, peppered, iterated SHA-256 hash in the secure store, and an
// in-memory counter of consecutive failed attempts that wipes the stored session and
// credentials at the fifth failure in a row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "commands/keystore.h"
#include "commands/security_state.h"
#include "commands/unicode_text.h"
#include "util/result.h"

namespace velmora {

class SystemIntegrations;

inline constexpr const char* kPinSaltKey = "vault_pin_salt";
inline constexpr const char* kPinHashKey = "vault_pin_hash";
inline constexpr const char* kPinTooShortText = "Il PIN deve contenere almeno 6 cifre numeriche.";
inline constexpr const char* kPinNotConfiguredText = "PIN non configurato.";
inline constexpr std::uint32_t kMaxPinAttempts = 5;
inline constexpr std::uint32_t kPinHashRounds = 100000;

struct PinStatus {
  bool has_pin = false;
  bool biometric_available = false;
  std::uint32_t failed_attempts = 0;
};

struct VerifyResult {
  bool valid = false;
  std::uint32_t remaining_attempts = 0;
  bool wiped = false;
};

// Compact JSON objects with the members in declared order, as the page receives them.
JsonText to_json_text(const PinStatus& status);
JsonText to_json_text(const VerifyResult& result);

// The pepper mixed into every PIN hash; a build setting (VELMORA_PIN_PEPPER).
std::string_view pin_pepper();

// Each byte as two lowercase hexadecimal digits, high digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Equal lengths and equal bytes; for equal lengths the time does not depend on where the
// texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// SHA-256 over salt text, pepper and PIN, then 100,000 rounds over the digest and the
// round number (unsigned 32-bit little-endian); lowercase hex of the final digest.
std::string derive_pin_hash(std::string_view trimmed_pin, std::string_view salt_text);

// Fills the buffer from the system's random source, or answers its error text.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
Status system_random(std::span<std::uint8_t> out);

Result<PinStatus> vault_pin_status(const ConfigDirSource& app, SecurityState& state,
                                   SystemIntegrations& integrations);
Status vault_pin_set(const ConfigDirSource& app, SecurityState& state, const std::string& pin,
                     const RandomSource& random = system_random);
Result<VerifyResult> vault_pin_verify(const ConfigDirSource& app, SecurityState& state,
                                      const std::string& pin);

}  // namespace velmora
