/*
 * Command bodies for the vault PIN and the system integrations. Each one pulls the security state
 * and its text arguments from the request, stops at the first failure and passes that error on,
 * runs the matching operation, and turns the result into JSON text. The status, biometric,
 * notification and link commands all share one SystemIntegrations object, which is created the
 * first time it is asked for.
 */
#include "commands/pin_commands.h"

#include "commands/dispatcher.h"
#include "commands/integrations.h"
#include "commands/pin.h"

namespace velmora {

SystemIntegrations& system_integrations() {
  // This static is built on the first call, which may come from a pool worker as well as the UI
  // thread. The language runs that initialization once even when the first calls race, and the
  // object lasts until the process exits.
  static const std::unique_ptr<SystemIntegrations> instance = make_system_integrations();
  return *instance;
}

Result<JsonText> cmd_vault_pin_status(CommandRequest& req) {
  auto state = req.state<SecurityState>("state");
  if (!state) return Error{state.error()};
  auto status = vault_pin_status(req.app(), *state.value(), system_integrations());
  if (!status) return Error{status.error()};
  return to_json_text(status.value());
}

Result<JsonText> cmd_vault_pin_set(CommandRequest& req) {
  auto state = req.state<SecurityState>("state");
  if (!state) return Error{state.error()};
  auto pin = req.text_arg("pin");
  if (!pin) return Error{pin.error()};
  // Runs with the default system random source for the salt. The PIN's own checks, such as at
  // least six digits after trimming, come back as this command's error text.
  if (auto st = vault_pin_set(req.app(), *state.value(), pin.value()); !st) return Error{st.error()};
  return json_null();
}

Result<JsonText> cmd_vault_pin_verify(CommandRequest& req) {
  auto state = req.state<SecurityState>("state");
  if (!state) return Error{state.error()};
  auto pin = req.text_arg("pin");
  if (!pin) return Error{pin.error()};
  auto result = vault_pin_verify(req.app(), *state.value(), pin.value());
  if (!result) return Error{result.error()};
  return to_json_text(result.value());
}

Result<JsonText> cmd_biometric_authenticate(CommandRequest& req) {
  auto state = req.state<SecurityState>("state");
  if (!state) return Error{state.error()};
  auto reason = req.text_arg("reason");
  if (!reason) return Error{reason.error()};
  auto verified = biometric_authenticate(*state.value(), system_integrations(), reason.value());
  if (!verified) return Error{verified.error()};
  // On Linux, which has no consent verifier, this is always false.
  return json_bool(verified.value());
}

Result<JsonText> cmd_send_native_notification(CommandRequest& req) {
  auto title = req.text_arg("title");
  if (!title) return Error{title.error()};
  auto body = req.text_arg("body");
  if (!body) return Error{body.error()};
  (void)send_native_notification(system_integrations(), title.value(), body.value());
  // The notification's status is thrown away on purpose, so this command answers null whether or
  // not anything was shown. A failure to open a link, below, does reach the page.
  return json_null();
}

Result<JsonText> cmd_open_external_url(CommandRequest& req) {
  auto url = req.text_arg("url");
  if (!url) return Error{url.error()};
  if (auto st = open_external_url(system_integrations(), url.value()); !st) return Error{st.error()};
  return json_null();
}

}  // namespace velmora
