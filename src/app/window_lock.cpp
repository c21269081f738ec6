#include "app/window_lock.h"

#include "voice/recorder.h"

namespace velmora {

namespace {

// Stops a recording at once and wipes what it captured.
void stop_and_wipe_recording(const WindowLockHandler& handler) {
  handler.stop_requested->exchange(true, std::memory_order_seq_cst);
  handler.recording->exchange(false, std::memory_order_seq_cst);
  auto samples = handler.samples->lock();
  if (!samples.poisoned()) zero_fill_and_empty(*samples);  // storage stays for later recordings
}

}  // namespace

void handle_window_event(const WindowLockHandler& handler, Window& window, const WindowEvent& event) {
  // A page that died can neither stop nor take its recording: the page loaded after it starts
  // without one, so the microphone stops and the samples go (the shell covers the view itself).
  if (event.kind == WindowEventKind::PageEnded) return stop_and_wipe_recording(handler);
  if (event.kind != WindowEventKind::FocusLost) return;

  auto minimized = window_is_minimized(window);
  if (!(minimized.ok() && minimized.value())) {
    auto visible = window_is_visible(window);
    if (!visible.ok() || visible.value()) return;
  }

  stop_and_wipe_recording(handler);
  // Hidden, the web view draws nothing: until the page has drawn its lock screen with the window
  // shown again, the frame from before the lock must not show.
  window.cover_until_redrawn();
  (void)window.emit_event(kLockEventName, kLockEventPayload);
}

void release_window_event_handler(WindowLockHandler& handler) {
  handler.stop_requested.reset();
  handler.recording.reset();
  handler.samples.reset();
}

void handle_window_event_once(std::unique_ptr<WindowLockHandler> handler, Window& window, const WindowEvent& event) {
  struct Release {
    WindowLockHandler& h;
    ~Release() { release_window_event_handler(h); }
  } release{*handler};
  handle_window_event(*handler, window, event);
}

}  // namespace velmora
