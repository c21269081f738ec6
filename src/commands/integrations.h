#pragma once
// The operating system's services behind the page's commands: the user-consent verifier
// (availability and prompt), desktop notifications and opening https links. One small
// interface, one implementation per platform.

#include <memory>
#include <string>

#include "commands/security_state.h"
#include "util/result.h"

namespace velmora {

inline constexpr const char* kHttpsOnlyText = "Solo URL HTTPS sicuri sono consentiti.";

class SystemIntegrations {
 public:
  virtual ~SystemIntegrations() = default;
  // Whether the user-consent verifier is available; any failure answers false.
  virtual bool consent_available() = 0;
  // Shows the consent prompt with the reason as its message and waits for it: true when the
  // user was verified; the system's error text when the prompt cannot be started.
  virtual Result<bool> consent_prompt(const std::string& reason) = 0;
  // Shows one desktop notification without waiting for it; failures are swallowed.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Hands an already checked https URL to the default browser without waiting; the system's
  // error text when the handler cannot be started.
  virtual Status open_url(const std::string& url) = 0;
};

// The implementation of the platform the program was built for.
std::unique_ptr<SystemIntegrations> make_system_integrations();

// The commands. `biometric_authenticate` runs on a worker thread; its success resets the
// failed-attempt counter (skipped when the counter's lock is poisoned).
Result<bool> biometric_authenticate(SecurityState& state, SystemIntegrations& integrations,
                                    const std::string& reason);
// Always succeeds.
Status send_native_notification(SystemIntegrations& integrations, const std::string& title,
                                const std::string& body);
// Trims the URL and opens it only when it begins with "https://".
Status open_external_url(SystemIntegrations& integrations, const std::string& url);

}  // namespace velmora
