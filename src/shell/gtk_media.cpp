// The page's sound: its own ring tones and the voices of a call start by themselves (an
// incoming call rings before anyone touches the window; a call's audio starts when the other
// side answers), so the web view lets the page play sound without waiting for a click. The
// page is the program's own packaged page; nothing else is ever shown in the view.

#include "gtk_parts.h"

namespace velmora {

WebKitWebsitePolicies* page_media_policies() {
  return webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
}

}  // namespace velmora
