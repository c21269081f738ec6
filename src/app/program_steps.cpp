/*
 * Supplies the real start-up steps. The claim step keeps the single-instance lock in a
 * function-local static, so the lock stays held until the process ends.
 */
#include "app/app_context.h"
#include "app/single_instance.h"
#include "app/startup.h"

#include <cstdlib>
#include <optional>

namespace velmora {

StartupSteps program_steps() {
  auto claim = [](const AppContext& context) -> Status {
    static std::optional<InstanceLock> held;  // until the process ends
    auto lock = claim_single_instance(context, [](const char* name) { return std::getenv(name); });
    if (!lock) return Error{lock.error()};
    held = std::move(lock.value());
    return ok_status();
  };
  return StartupSteps{packaged_asset_table, build_app_context, build_gtk_app, claim};
}

}  // namespace velmora
