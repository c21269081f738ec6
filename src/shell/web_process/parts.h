#pragma once
// The web-process extension's jobs besides the allocator's pace (extension.cpp is their one
// caller).

#include <webkit2/webkit-web-extension.h>

namespace velmora {

// Answers the program's message to give freed memory back (kGiveBackFreedMemoryMessage) in every
// page the process makes: WebKit's release for critical memory pressure, at once (freed_memory.h).
void give_back_on_request(WebKitWebExtension* extension);

// Has the system's font configuration read on a thread of its own, ahead of the process's need.
void read_fonts_ahead();

}  // namespace velmora
