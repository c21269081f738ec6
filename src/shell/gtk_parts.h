#pragma once
// Pieces of the GTK backend that stand apart from the window and the command channel; the
// backend calls each once while it builds the window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velmora {

// The page's background colour (#020817): the window and the web view show it from the start,
// before the page has painted.
void show_page_background(GtkWidget* window, WebKitWebView* view);

// Called before GTK and WebKit start: on a machine without any GPU device, WebKit's hand-over of
// frames as DMA buffers and GTK's OpenGL are turned off (they would load the software OpenGL
// driver into this process before the web view can start, for frames the CPU draws anyway).
// Returns whether the machine has no GPU device.
bool prepare_rendering_without_gpu();

// Where the only OpenGL renderer is a software one (certainly so `without_gpu`), the web view
// draws without hardware acceleration, which on such a machine only costs start-up time and
// memory; elsewhere the web view's default stays.
void choose_rendering(WebKitSettings* settings, bool without_gpu);

// The page's alert and confirmation dialogs are the shell's own: titled with the product name,
// buttons in the page's language (the `lang` of its document) or else the desktop's.
void install_script_dialogs(WebKitWebView* view, WebKitUserContentManager* content);

// The web view's media policies: the page's audio (ring tones, a call's voices) plays without a
// preceding click.
WebKitWebsitePolicies* page_media_policies();

}  // namespace velmora
