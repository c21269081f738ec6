#pragma once
// The program's entry and start-up: the shared states, the window-event handler and the
// command handler are registered, the application context is built on a thread with an 8 MiB
// stack, and the shell is built and run.

#include <functional>

#include "shell/shell.h"

namespace velmora {

inline constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

struct StartupSteps {
  std::function<AssetTable()> fill_assets;
  std::function<AppContext(AssetTable)> build_context;
  std::function<Result<std::unique_ptr<Application>>(AppBuilder, AppContext)> build_app;
  // Claims the per-user folders for this process (none: not claimed); a refusal ends start-up
  // with its message and exit code 101.
  std::function<Status(const AppContext&)> claim_instance;
};

// Steps of the real program: the packaged page, build_app_context, the GTK shell.
StartupSteps program_steps();

// Runs start-up and the event loop; returns 0 when the loop ends, 101 when a fatal error
// leaves start-up. A context builder that fails ends the process at once with 101.
int process_entry(const StartupSteps& steps);

// The context thread's body.
AppContext context_thread_main(const StartupSteps& steps, const AssetTable& assets);

}  // namespace velmora
