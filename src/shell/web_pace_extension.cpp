// The program's extension of its web processes: WebKit loads it into each web process it starts
// for the program, once the process runs its own threads (its allocator's background thread
// among them) and before it sets up its drawing and loads the first page. It sets the
// allocator's pace as the program sets its own, only over the values that pace was measured
// against (see allocator_pace.h), and has the font configuration read on a thread of its own
// meanwhile.

#include <fontconfig/fontconfig.h>
#include <webkit2/webkit-web-extension.h>

#include <thread>

#include "shell/allocator_pace.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  velmora::pace_allocator();
  // The web process reads the system's font configuration (about a hundred small files) on its
  // main thread, on the way to the first page and after it has loaded its drawing libraries. Read
  // now, it is ready by then; fontconfig keeps the first complete configuration when two threads
  // load it at once, as GTK's own font setup does on a thread of its own.
  std::thread([] { FcInit(); }).detach();
}
