/*
 * Runs three system commands through a SystemIntegrations. A passed consent prompt clears the
 * failed-attempt counter, a notification is fire-and-forget, and a link opens only after trimming
 * and an https prefix check.
 */
#include "commands/integrations.h"

#include "commands/pin.h"

namespace velmora {

Result<bool> biometric_authenticate(SecurityState& state, SystemIntegrations& integrations,
                                    const std::string& reason) {
  auto verified = integrations.consent_prompt(reason);
  if (!verified) return Error{verified.error()};
  // A declined prompt answers false and leaves the counter unchanged.
  if (!verified.value()) return false;
  auto guard = state.failed_attempts.lock();
  if (!guard.poisoned()) *guard = 0;
  return true;
}

Status send_native_notification(SystemIntegrations& integrations, const std::string& title,
                                const std::string& body) {
  integrations.show_notification(title, body);
  return ok_status();
}

Status open_external_url(SystemIntegrations& integrations, const std::string& url) {
  const std::string trimmed = trim_unicode_whitespace(url);
  if (trimmed.size() < 8 || !trimmed.starts_with("https://")) return Error{kHttpsOnlyText};
  return integrations.open_url(trimmed);
}

}  // namespace velmora
