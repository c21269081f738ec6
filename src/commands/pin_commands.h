#pragma once
// The command bodies of the vault PIN and the system integrations, as the dispatcher's table
// calls them: each resolves its inputs from the request in order, then runs the operation.

#include "shell/shell.h"
#include "util/result.h"

namespace velmora {

class SystemIntegrations;

// The process's one set of system integrations.
SystemIntegrations& system_integrations();

Result<JsonText> cmd_vault_pin_status(CommandRequest& req);
Result<JsonText> cmd_vault_pin_set(CommandRequest& req);
Result<JsonText> cmd_vault_pin_verify(CommandRequest& req);
// Runs on a worker of the pool; the channel carries its answer back to the UI thread.
Result<JsonText> cmd_biometric_authenticate(CommandRequest& req);
Result<JsonText> cmd_send_native_notification(CommandRequest& req);
Result<JsonText> cmd_open_external_url(CommandRequest& req);

}  // namespace velmora
