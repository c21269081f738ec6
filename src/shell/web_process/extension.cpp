// The program's extension of its web processes: WebKit loads it into each web process it starts
// for the program, once the process runs its own threads (its allocator's background thread
// among them) and before it sets up its drawing and loads the first page. Its three jobs, each in
// a file of its own: the allocator's pace, set as the program sets its own (allocator_pace.h);
// the give-back of freed memory whenever the program asks (give_back.cpp); the font configuration
// read ahead on a thread (fonts_ahead.cpp).

#include <webkit2/webkit-web-extension.h>

#include "shell/allocator_pace.h"
#include "shell/web_process/parts.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  velmora::give_back_on_request(extension);
  velmora::pace_allocator();
  velmora::read_fonts_ahead();
}
