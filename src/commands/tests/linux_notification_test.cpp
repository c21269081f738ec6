// Notifications reach the desktop's notification service over D-Bus: a private session bus
// with a stand-in service that records what it is asked to show. A line feed shows as a space;
// a carriage return stays.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/integrations.h"
#include "util/test_wait.h"

namespace velmora {
namespace {

// Introspection data for the interface the test's service exports. Only interfaces[0] is
// registered, and on_call reads Notify's arguments by index: 0 for the application name, 3 for the
// summary and 4 for the body.
constexpr const char* kInterfaceXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// One notification as the service received it.
struct Shown {
  std::string app_name, summary, body;
};

// The stand-in service, on its own thread and main context.
class NotificationService {
 public:
  // Starts the service thread and blocks until the name is taken or set-up fails, so ready() is
  // settled when the constructor returns.
  explicit NotificationService(bool body_markup) : body_markup_(body_markup) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return owned_ || failed_; });
  }
  // Quitting the loop lets run() leave g_main_loop_run and release the name, the object and the
  // connection on its own thread before join returns.
  ~NotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return owned_; }
  std::vector<Shown> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

 private:
  // Pushing a new thread-default context makes the connection, name and method callbacks dispatch
  // on this thread's loop rather than the test thread's.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, so that taking the bus down waits only for the client's.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, nullptr)
                                   : nullptr;
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationService::on_call, nullptr, nullptr, {}};
    guint owner = 0;
    guint registration = 0;
    // The object is registered before the name is owned, so any client that finds the name can
    // already call it. If the address, the connection, the XML or the registration fails,
    // set_state(false) releases the waiting constructor with failed_ set.
    if (bus && info &&
        (registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                          &vtable, this, nullptr, nullptr)) != 0) {
      owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &NotificationService::on_acquired, &NotificationService::on_lost, this,
                                           nullptr);
    } else {
      set_state(false);
    }
    // Runs until the destructor quits the loop. Clean-up then undoes only the steps that were
    // done, in reverse order.
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (info) g_dbus_node_info_unref(info);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Sets owned_ or failed_ under the mutex and wakes the constructor. A lost name also ends the
  // wait, as a failure.
  void set_state(bool owned) {
    std::lock_guard<std::mutex> lock(mutex_);
    (owned ? owned_ : failed_) = true;
    changed_.notify_all();
  }
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<NotificationService*>(self)->set_state(true);
  }
  static void on_lost(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<NotificationService*>(self)->set_state(false);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<NotificationService*>(user);
    const std::string name = method;
    // "body" is always listed, and "body-markup" only when constructed with body_markup. This
    // choice decides whether the client escapes the body, as the two tests' expected bodies show.
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->body_markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "velmora", "1", "1.2"));
    } else if (name == "Notify") {
      // "&s" borrows the strings from params without copying them. They become std::string inside
      // Shown before the reply is sent.
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->shown_.push_back({app, summary, body});
      }
      // Notify replies with id 1. CloseNotification and any other method get an empty reply.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool body_markup_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Shown> shown_;
};

class PrivateSessionBus {
 public:
  // g_test_dbus_up starts a fresh bus daemon and points the session bus address at it. In
  // expect_shown the bus is declared before the service, so it is destroyed after the service has
  // closed its connection.
  PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
  ~PrivateSessionBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

 private:
  GTestDBus* bus_;
};

// Sends text with markup characters, line feeds and a trailing CR LF. Each line feed arrives as a
// space and each CR stays, so "\r\n" ends as "\r " and the summary's "\nTom" becomes " Tom".
void expect_shown(bool body_markup, const std::string& expected_body) {
  PrivateSessionBus bus;
  NotificationService service(body_markup);
  ASSERT_TRUE(service.ready());
  auto integrations = make_system_integrations();
  EXPECT_TRUE(send_native_notification(*integrations, "Tom & <Jerry>\nTom", "<b>5 & 6</b>\nriga $(calc)\r\n").ok());
  // The calls finish on this thread's main loop, as they do on the program's UI thread.
  testing::wait_until(
      [&] {
        // Every pending event on the default context is dispatched before each check, because the
        // client's calls complete there. The loop after the wait drains what is left, so an extra
        // notification would still be counted.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return !service.shown().empty();
      },
      "the notification at the service", std::chrono::milliseconds(5));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  const auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1u) << "nothing reached the service";
  EXPECT_EQ(shown[0].app_name, "Velmora");
  EXPECT_EQ(shown[0].summary, "Tom & <Jerry> Tom");
  EXPECT_EQ(shown[0].body, expected_body);
}

TEST(LinuxNotificationService, MarkupServerGetsTheBodyEscaped) {
  expect_shown(true, "&lt;b&gt;5 &amp; 6&lt;/b&gt; riga $(calc)\r ");
}

TEST(LinuxNotificationService, PlainServerGetsTheBodyAsTyped) {
  expect_shown(false, "<b>5 & 6</b> riga $(calc)\r ");
}

}  // namespace
}  // namespace velmora
