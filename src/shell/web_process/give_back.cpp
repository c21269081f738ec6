// The give-back of freed memory in the web process, on the program's message (freed_memory.h).

#include <cstring>

#include "shell/freed_memory.h"
#include "shell/web_process/parts.h"

namespace velmora {

namespace {

// Any other message is left to WebKit.
gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, kGiveBackFreedMemoryMessage) != 0) return FALSE;
  release_memory_now();
  webkit_user_message_send_reply(message, webkit_user_message_new(name, nullptr));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

void give_back_on_request(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

}  // namespace velmora
