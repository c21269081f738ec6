// The web view's PDF viewer (PDF.js, built into WebKit) shows decrypted PDF files in the preview.
// Two of its ways do not fit this program: it runs a document's own scripts, which can raise
// dialogs or drive the viewer (save or print the file) without the user, and its Save button
// downloads an object address of the viewer's own origin, which the shell refuses. A script of
// the shell present in every frame from its start changes both as the viewer starts (the viewer
// announces itself with its "webviewerloaded" event, where an embedder sets its options):
// document scripts are off, a document never starts printing by itself, and only the user's own
// press of a Save button asks the app's page to export the file shown, which the page does as its
// own export button does. Printing stays the viewer's.

#include <string>

#include "shell/assets.h"
#include "shell/gtk_parts.h"

namespace velmora {

namespace {

// @ORIGIN@ is the app's origin, the only receiver of the viewer's request to save.
constexpr const char* kViewerScript = R"JS((() => {
  'use strict';
  if (window.top === window) return;
  // The viewer's Save buttons: on its toolbar, and in its menu when the window is narrow.
  const SAVE_BUTTONS = '#download, #secondaryDownload';
  document.addEventListener('webviewerloaded', (event) => {
    const viewer = event.detail && event.detail.source;
    if (viewer !== window) return;
    const options = window.PDFViewerApplicationOptions;
    const app = window.PDFViewerApplication;
    if (!options || !app) return;
    // Stored viewer preferences would otherwise be read over these options.
    options.set('disablePreferences', true);
    options.set('enableScripting', false);
    // Nor does a document's opening action (or a print call the viewer finds in its scripts)
    // start printing: only the Print button does.
    app._initializeAutoPrint = async () => undefined;
    // Every way of the viewer's to save ends in this one function: its Save buttons, its keyboard
    // shortcut, and a document's own actions (a link with the named action SaveAs, a script) alike,
    // and nothing in it tells who asked. It saves nothing; the user's own press of a Save button
    // (a click from the user's input, never one made by a script) asks the page to export instead.
    app.downloadOrSave = () => undefined;
    document.addEventListener('click', (click) => {
      const target = click.target;
      if (!click.isTrusted || !(target instanceof Element) || !target.closest(SAVE_BUTTONS)) return;
      window.top.postMessage('@MESSAGE@', '@ORIGIN@');
    }, true);
  });
})();)JS";

void fill(std::string& text, std::string_view key, std::string_view value) {
  text.replace(text.find(key), key.size(), value);
}

}  // namespace

void install_pdf_viewer_guard(WebKitUserContentManager* content) {
  std::string source = kViewerScript;
  fill(source, "@MESSAGE@", kViewerSaveMessage);
  fill(source, "@ORIGIN@", kAppOrigin);
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace velmora
