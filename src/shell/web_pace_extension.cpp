// The program's extension of its web processes: WebKit loads it into each web process it starts
// for the program, where it sets the allocator's pace as the program sets its own (see
// allocator_pace.h). It does nothing else.

#include <webkit2/webkit-web-extension.h>

#include "shell/allocator_pace.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) { velmora::pace_allocator(); }
