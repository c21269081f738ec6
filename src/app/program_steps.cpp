#include "app/app_context.h"
#include "app/startup.h"

namespace velmora {

StartupSteps program_steps() {
  return StartupSteps{packaged_asset_table, build_app_context, build_gtk_app};
}

}  // namespace velmora
