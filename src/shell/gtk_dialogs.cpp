// The shell's own script dialogs. The page's document names its language in its `lang`
// attribute; a small script of the shell in the app's main frame reports it on a channel of its
// own (the launch's channel token and the language tag, nothing else), so the buttons speak the
// page's language without the page calling any command. Every frame can post to that channel:
// only a report with the token, while the web view shows the app's page, counts.
//
// WebKit does not tell which frame raised a dialog. Only the app's own main frame puts the
// launch's mark before its dialog texts (the bridge wraps its alert and confirm); every other
// dialog, of another frame or of a document's script in the PDF viewer, is answered at once as
// if dismissed and never shown: it could otherwise speak as the program itself.

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/desktop_choices.h"
#include "shell/gtk_parts.h"
#include "shell/dialog_mark.h"

namespace velmora {

namespace {

constexpr const char* kDialogTitle = "Velmora";
constexpr const char* kLanguageChannel = "velmoraLanguage";
// Where the web view keeps the dialogs' state.
constexpr const char* kStateKey = "velmora-dialogs";
constexpr std::size_t kMaxTagLength = 35;

// Reports the document's language now and whenever it changes. @TOKEN@ is the launch's channel
// token (see page_bridge_script.cpp); it lives only in this closure of the main frame.
constexpr const char* kLanguageScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoraLanguage;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = '@TOKEN@';
  const root = document.documentElement;
  let last = null;
  const report = () => {
    const lang = root.getAttribute('lang') || '';
    if (lang === last) return;
    last = lang;
    post(JSON.stringify({ token, lang }));
  };
  report();
  new MutationObserver(report).observe(root, { attributes: true, attributeFilter: ['lang'] });
})();)JS";

struct DialogState {
  WebKitWebView* view;
  std::string page_language;
  std::string mark;
  std::string token;
  bool dropped_noted = false;
};

// Answers a dialog that is not the page's own without showing it: an alert is closed, a
// confirmation and a prompt are refused, a question before leaving the page lets it go. Its text
// is not printed: it is the content's, not the program's.
gboolean drop_dialog(WebKitScriptDialog* dialog, DialogState* state) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
    default: break;
  }
  if (!state->dropped_noted) {
    state->dropped_noted = true;
    std::fprintf(stderr, "script dialog dropped: it did not come from the app's own page (later ones are dropped without a note)\n");
  }
  return TRUE;
}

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
  ChannelMessage message = parse_channel_message(text ? text : "");
  g_free(text);
  if (!from_app_page(webkit_web_view_get_uri(state->view), message.json, state->token)) {
    std::fprintf(stderr, "language message refused: it did not come from the app's own page\n");
    return;
  }
  auto lang = message.json.find("lang");
  if (lang == message.json.end() || !lang->is_string()) return;
  const std::string& tag = lang->get_ref<const std::string&>();
  if (plain_tag(tag)) state->page_language = tag;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* state = static_cast<DialogState*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const char* uri = webkit_web_view_get_uri(view);
  const char* message = webkit_script_dialog_get_message(dialog);
  std::optional<std::string> text = own_dialog_text(message ? message : "", state->mark);
  if (!text || !uri || !is_app_uri(uri) || (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) {
    return drop_dialog(dialog, state);
  }
  const DialogButtons buttons = dialog_buttons(shell_language(view));

  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                          text->c_str());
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

std::string shell_language(WebKitWebView* view) {
  auto* state = static_cast<DialogState*>(g_object_get_data(G_OBJECT(view), kStateKey));
  return dialog_language(state ? state->page_language : std::string(), desktop_languages());
}

void install_script_dialogs(WebKitWebView* view, WebKitUserContentManager* content, const std::string& mark,
                            const std::string& token) {
  auto* state = new DialogState{view, {}, mark, token};
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, [](gpointer p) { delete static_cast<DialogState*>(p); });
  if (webkit_user_content_manager_register_script_message_handler(content, kLanguageChannel)) {
    g_signal_connect(content, (std::string("script-message-received::") + kLanguageChannel).c_str(),
                     G_CALLBACK(on_language), state);
    std::string source = kLanguageScript;
    constexpr std::string_view kTokenKey = "@TOKEN@";
    source.replace(source.find(kTokenKey), kTokenKey.size(), token);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), state);
}

}  // namespace velmora
