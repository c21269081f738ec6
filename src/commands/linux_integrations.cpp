// The Linux side of the system integrations: the desktop's notification service over D-Bus,
// links through xdg-open, and no user-consent verifier.

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "commands/integrations.h"
#include "shell/desktop_choices.h"

namespace velmora {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";

struct PendingNotification {
  GDBusConnection* bus;
  std::string title;
  std::string body;
};

// A line feed shows as one space, as in the toast of the Windows build.
std::string line_feeds_as_spaces(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::string escape_markup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The service answered the notification. The connection is held until then: released
// earlier, it could close before the message has left.
void on_notified(GObject* source, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = G_DBUS_CONNECTION(source);
  GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_object_unref(bus);
}

// The service's capabilities arrived: send the notification, escaping the body when the
// service reads markup in it, so that the page's text is shown as typed and never as markup.
void on_capabilities(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingNotification*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(pending->bus, result, &error);
  if (reply != nullptr) {
    bool markup = false;
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(reply, "(as)", &caps);
    while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || std::string(cap) == "body-markup";
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    const std::string body = markup ? escape_markup(pending->body) : pending->body;
    // The command does not wait for this answer; it only releases the connection.
    g_dbus_connection_call(pending->bus, kService, kObject, kService, "Notify",
                           g_variant_new("(susssasa{sv}i)", "Velmora", 0u, "", pending->title.c_str(),
                                         body.c_str(), nullptr, nullptr, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, pending->bus);
    pending->bus = nullptr;  // on_notified lets go of it
  } else {
    g_clear_error(&error);  // no notification service: nothing is shown
  }
  if (pending->bus != nullptr) g_object_unref(pending->bus);
  delete pending;
}

class LinuxIntegrations final : public SystemIntegrations {
 public:
  // Linux has no user-consent verifier of the kind the lock screen asks for.
  bool consent_available() override { return false; }
  Result<bool> consent_prompt(const std::string&) override { return false; }

  // Asks the desktop's notification service over D-Bus and returns at once; the calls finish
  // on the thread's main loop. Any failure only means that nothing is shown.
  void show_notification(const std::string& title, const std::string& body) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_call(bus, kService, kObject, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities,
                           new PendingNotification{bus, line_feeds_as_spaces(title), line_feeds_as_spaces(body)});
  }

  Status open_url(const std::string& url) override {
    // An argument vector, no shell: the URL reaches xdg-open as one argument, unread.
    std::string program = "xdg-open";
    std::string argument = url;
    gchar* argv[] = {program.data(), argument.data(), nullptr};
    // The shell's "no session bus" is for the program and its web view only: the program that
    // opens the link may start a bus of its own, as it would started from the desktop.
    gchar** env = g_get_environ();
    const gchar* bus = g_environ_getenv(env, "DBUS_SESSION_BUS_ADDRESS");
    if (bus && std::strcmp(bus, kNoSessionBus) == 0) env = g_environ_unsetenv(env, "DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the child is detached and reaped by the system.
    const bool started = g_spawn_async(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    g_strfreev(env);
    if (!started) {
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
