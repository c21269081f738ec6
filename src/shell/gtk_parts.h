#pragma once
// Pieces of the GTK backend that stand apart from the window and the command channel; the
// backend calls each once while it builds the window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace velmora {

// The page's background colour (#020817): the window and the web view show it from the start,
// before the page has painted.
void show_page_background(GtkWidget* window, WebKitWebView* view);

// A plain surface of the page's background colour, hidden until shown (not by showing the window),
// to lay over the web view; it takes the pointer's events while it shows.
GtkWidget* page_cover();

// A line of text in the middle of the window, to lay over the cover; hidden until `text` is set
// (page_notice_show).
GtkWidget* page_notice();
void page_notice_show(GtkWidget* notice, const std::string& text);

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
// buttons in the page's language (the `lang` of its document, as the app's own page reports it
// with the launch's channel `token`) or else the desktop's. Only dialogs whose text begins with
// `mark` (the page bridge's, see page_bridge_script.h) are shown; every other one is dropped.
void install_script_dialogs(WebKitWebView* view, WebKitUserContentManager* content, const std::string& mark,
                            const std::string& token);

// The language of the shell's own texts: the page's, as it last named it (also once the page is
// gone), else the desktop's (see dialog_language).
std::string shell_language(WebKitWebView* view);

// The message the PDF viewer's Save button posts to the app's page (as the text of a window
// message from the viewer's frame); the page exports the file shown.
inline constexpr const char* kViewerSaveMessage = "velmora:pdf-viewer-save";

// The web view's PDF viewer runs no script of a document, and the user's own press of its Save
// button asks the page to export the file shown (kViewerSaveMessage) instead of downloading it
// itself; nothing else of the viewer's saves.
void install_pdf_viewer_guard(WebKitUserContentManager* content);

// The web view's media policies: the page's audio (ring tones, a call's voices) plays without a
// preceding click.
WebKitWebsitePolicies* page_media_policies();

}  // namespace velmora
