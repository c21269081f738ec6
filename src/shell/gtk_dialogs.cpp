// The shell's own script dialogs. The page's document names its language in its `lang`
// attribute; a small script of the shell reports it on a channel of its own (it carries nothing
// but the language tag), so the buttons speak the page's language without the page calling any
// command.

#include <glib.h>

#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/desktop_choices.h"
#include "shell/gtk_parts.h"

namespace velmora {

namespace {

constexpr const char* kDialogTitle = "Velmora";
constexpr const char* kLanguageChannel = "velmoraLanguage";
constexpr std::size_t kMaxTagLength = 35;

// Reports the document's language now and whenever it changes.
constexpr const char* kLanguageScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoraLanguage;
  if (!channel) return;
  const root = document.documentElement;
  let last = null;
  const report = () => {
    const lang = root.getAttribute('lang') || '';
    if (lang === last) return;
    last = lang;
    channel.postMessage(lang);
  };
  report();
  new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ['lang'] });
})();)JS";

struct DialogState {
  std::string page_language;
};

std::vector<std::string> desktop_languages() {
  std::vector<std::string> out;
  for (const gchar* const* name = g_get_language_names(); name && *name; ++name) out.emplace_back(*name);
  return out;
}

bool plain_tag(const std::string& tag) {
  if (tag.size() > kMaxTagLength) return false;
  for (char c : tag) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

void on_language(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string tag = text ? text : "";
  g_free(text);
  if (plain_tag(tag)) state->page_language = tag;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const auto* state = static_cast<DialogState*>(data);
  // Only the app's own page speaks through the language channel.
  const char* uri = webkit_web_view_get_uri(view);
  const std::string page_language = uri && is_app_uri(uri) ? state->page_language : std::string{};
  const DialogButtons buttons = dialog_buttons(dialog_language(page_language, desktop_languages()));

  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), kDialogTitle);
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), buttons.cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), buttons.ok.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  return TRUE;
}

}  // namespace

void install_script_dialogs(WebKitWebView* view, WebKitUserContentManager* content) {
  auto* state = new DialogState;
  g_object_set_data_full(G_OBJECT(view), "velmora-dialogs", state, [](gpointer p) { delete static_cast<DialogState*>(p); });
  if (webkit_user_content_manager_register_script_message_handler(content, kLanguageChannel)) {
    g_signal_connect(content, (std::string("script-message-received::") + kLanguageChannel).c_str(),
                     G_CALLBACK(on_language), state);
    WebKitUserScript* script = webkit_user_script_new(kLanguageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), state);
}

}  // namespace velmora
