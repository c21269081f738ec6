// The program's extension of its web processes: WebKit loads it into each web process it starts
// for the program, once the process runs its own threads (its allocator's background thread
// among them) and before it sets up its drawing and loads the first page. It sets the
// allocator's pace as the program sets its own, only over the values that pace was measured
// against (see allocator_pace.h), has the font configuration read on a thread of its own
// meanwhile, and has the allocator give freed memory back whenever the program asks.

#include <fontconfig/fontconfig.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <thread>

#include "shell/allocator_pace.h"

namespace {

// The program's message to give freed memory back (sent after the page has freed a document);
// any other message is left to WebKit.
gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, velmora::kGiveBackFreedMemoryMessage) != 0) return FALSE;
  velmora::give_back_freed_memory();
  webkit_user_message_send_reply(message, webkit_user_message_new(name, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  velmora::pace_allocator();
  // The web process reads the system's font configuration (about a hundred small files) on its
  // main thread, on the way to the first page and after it has loaded its drawing libraries. Read
  // now, it is ready by then; fontconfig keeps the first complete configuration when two threads
  // load it at once, as GTK's own font setup does on a thread of its own.
  std::thread([] { FcInit(); }).detach();
}
