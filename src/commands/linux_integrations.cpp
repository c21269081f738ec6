// The Linux side of the system integrations: the desktop's notification service over D-Bus,
// links through xdg-open, and no user-consent verifier.

#include <glib.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <string>

#include "commands/integrations.h"

namespace velmora {
namespace {

// Whether the running notification server reads markup in the body; the body must then be
// escaped so that the page's text is shown as typed and never as markup.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    if (std::string(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

std::string escape_markup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

class LinuxIntegrations final : public SystemIntegrations {
 public:
  // Linux has no user-consent verifier of the kind the lock screen asks for.
  bool consent_available() override { return false; }
  Result<bool> consent_prompt(const std::string&) override { return false; }

  void show_notification(const std::string& title, const std::string& body) override {
    if (!notify_is_initted() && !notify_init("Velmora")) return;
    const std::string shown_body = server_reads_body_markup() ? escape_markup(body) : body;
    NotifyNotification* note = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(note, &error)) g_clear_error(&error);
    g_object_unref(note);
  }

  Status open_url(const std::string& url) override {
    // An argument vector, no shell: the URL reaches xdg-open as one argument, unread.
    std::string program = "xdg-open";
    std::string argument = url;
    gchar* argv[] = {program.data(), argument.data(), nullptr};
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the child is detached and reaped by the system.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       &error)) {
      std::string text = error->message;
      g_error_free(error);
      return Error{text};
    }
    return ok_status();
  }
};

}  // namespace

std::unique_ptr<SystemIntegrations> make_system_integrations() {
  return std::make_unique<LinuxIntegrations>();
}

}  // namespace velmora
