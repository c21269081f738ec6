#pragma once
// The focus-loss lock: when the window loses the keyboard focus while it is minimised or
// hidden, recording stops at once, the captured samples are wiped, the web view is covered until
// the page has drawn again with the window shown, and the page is told to lock. When the page's
// web process ends by itself, a recording stops and is wiped the same way.

#include <atomic>
#include <memory>
#include <vector>

#include "shell/shell.h"
#include "util/poisonable.h"
#include "voice/recorder_state.h"

namespace velmora {

inline constexpr const char* kLockEventName = "vl://lock-vault";
inline constexpr const char* kLockEventPayload = "minimized";

// Three handles to the very cells of the registered AudioRecorderState.
struct WindowLockHandler {
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<Poisonable<std::vector<float>>> samples;
};

void handle_window_event(const WindowLockHandler& handler, Window& window, const WindowEvent& event);
// Runs handle_window_event once, then releases the handler, also when the call fails.
void handle_window_event_once(std::unique_ptr<WindowLockHandler> handler, Window& window, const WindowEvent& event);
// Releases the handles in the order stop_requested, recording, samples.
void release_window_event_handler(WindowLockHandler& handler);

}  // namespace velmora
