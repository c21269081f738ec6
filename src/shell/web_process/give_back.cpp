// The give-back of freed memory in the web process, on the program's message (freed_memory.h).

#include <cstring>

#include "shell/freed_memory.h"
#include "shell/web_process/parts.h"

namespace velmora {

namespace {

// The page's JavaScript context: the main frame's, which shares its engine with every frame of
// the page. WebKit publishes no other road from a page to the engine's C interface.
const void* page_context(WebKitWebPage* page) {
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  if (!frame) return nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_frame_get_javascript_global_context(frame);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Any other message is left to WebKit.
gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (!name || std::strcmp(name, kGiveBackFreedMemoryMessage) != 0) return FALSE;
  collect_and_give_back(page_context(page));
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
