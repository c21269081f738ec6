// The GTK 3 + WebKitGTK 4.1 backend: one window with one web view showing the packaged page
// from the custom scheme velmora://app, and the command channel between the page and the
// shell.
//
// Settings read from the environment:
//   VELMORA_DEVTOOLS=1    turns the web view's developer tools on (off otherwise);
//   VELMORA_AUTOMATION=1  lets WebKitWebDriver drive the window (tests); off otherwise;
//   VELMORA_CONSOLE=1     copies the page's console messages to standard output (diagnostics).

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/allocator_pace.h"
#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/desktop_choices.h"
#include "shell/freed_memory.h"
#include "shell/gtk_downloads.h"
#include "shell/gtk_parts.h"
#include "shell/page_bridge_script.h"
#include "shell/content_cover.h"
#include "shell/page_restarts.h"
#include "shell/shell.h"

namespace velmora {

namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kOrigin = kAppOrigin;
constexpr const char* kChannel = "velmora";
// The folder beside the program that holds the extension of its web processes.
constexpr const char* kExtensionFolder = "velmora-web-extensions";
// A focus loss is handed on once the window manager's state changes that came with it (the
// window being iconified) have arrived; X11 may deliver the focus change first.
constexpr guint kFocusSettleMs = 150;

bool env_on(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

std::string random_token() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

class GtkShell;

class GtkMainWindow : public Window {
 public:
  GtkMainWindow(AppHandle& app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<bool> is_minimized() const override {
    GdkWindow* gw = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!gw) return Error{"the window has no native surface"};
    return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_visible() const override {
    if (!widget) return Error{"the window is gone"};
    return gtk_widget_get_visible(widget) != FALSE;
  }
  Status emit_event(std::string_view name, const nlohmann::json& payload) override {
    return app_.emit_event(name, payload);
  }
  void cover_until_redrawn() override {
    if (cover) cover();
  }
  // On the screen now: mapped and not minimised.
  bool shown() const {
    GdkWindow* gw = widget ? gtk_widget_get_window(widget) : nullptr;
    return gw && gtk_widget_get_mapped(widget) && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) == 0;
  }
  GtkWidget* widget = nullptr;
  std::function<void()> cover;

 private:
  AppHandle& app_;
  std::string label_;
};

class GtkShell : public Application, public Host {
 public:
  GtkShell(AppBuilder builder, AppContext context) {
    handle_ = std::make_unique<AppHandle>(*this, builder.take_states(), builder.take_window_handlers(),
                                          builder.take_command_handler(), std::move(context));
    const auto& windows = handle_->context().windows;
    window_ = std::make_unique<GtkMainWindow>(*handle_, windows.empty() ? "main" : windows.front().label);
    token_ = random_token();
    dialog_mark_ = random_token();
    window_->cover = [this] { cover_view(); };
  }

  void run() override;

  void post_to_ui(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  void deliver_to_page(std::uint64_t handler, const nlohmann::json& message) override {
    if (!view_) return;
    std::string script = "window.__velmoraShellDeliver && window.__velmoraShellDeliver(" + std::to_string(handler) +
                         "," + message.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // The page has let go of much memory: its web process collects and gives back now instead of
  // holding it (see freed_memory.h).
  void page_freed_memory() override {
    if (!view_) return;
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kGiveBackFreedMemoryMessage, nullptr), nullptr,
                                         nullptr, nullptr);
  }

 private:
  [[noreturn]] static void setup_failed(const std::string& why) { fatal_error("Failed to setup app: " + why); }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  // Settles call `call` of the page of `generation` (any thread; runs on the UI thread).
  void answer_page(std::uint64_t generation, std::uint64_t call, bool ok, const std::string& json_or_error);
  // A new page (load committed) or none: answers for an older one are dropped.
  void page_gone() {
    ++generation_;
    handle_->page_reset();
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  // The cover over the web view (see ContentCover): put up while the window is hidden, lifted
  // when the page says it has drawn the covering's frames with the window shown.
  void cover_view() {
    raise_cover();
    ask_page_to_draw();
  }
  void raise_cover() {
    if (!cover_) return;
    cover_state_.cover();
    gtk_widget_show(cover_);
  }
  // Asks the page to say when it has drawn with the window shown; asked again whenever the window
  // comes back or a new page has loaded, since a page hidden or replaced meanwhile says nothing.
  void ask_page_to_draw() {
    if (!view_ || !cover_state_.covered() || restarts_.given_up()) return;
    std::string script = "window.__velmoraShellCovered && window.__velmoraShellCovered(\"" + token_ + "\"," +
                         std::to_string(cover_state_.serial()) + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void page_drawn(std::uint64_t serial) {
    if (cover_state_.drawn(serial, window_->shown())) gtk_widget_hide(cover_);
  }
  // The page's web process has ended by itself (the system ends it when memory runs out): the web
  // view would keep showing what it drew last, then nothing at all. It is covered at once and the
  // packaged page loaded again, which starts as at a launch (the stored session, the lock screen
  // or sign-in); the cover goes once the new page has drawn with the window shown. A page that
  // keeps ending (see PageRestarts) is not loaded again: the window stays covered and says so.
  void page_ended(WebKitWebProcessTerminationReason reason) {
    // What the page had under way in the program (a recording) goes with it.
    window_event(WindowEventKind::PageEnded);
    page_gone();
    if (!view_) return;
    raise_cover();
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "it crashed or was killed"
                                                                         : "it was terminated";
    if (restarts_.ended(PageRestarts::Clock::now())) {
      std::fprintf(stderr, "the page's web process ended (%s): loading the page again\n", why);
      webkit_web_view_load_uri(view_, page_uri_.c_str());
      return;
    }
    std::fprintf(stderr, "the page's web process ended (%s), again and again: the page is not loaded again\n", why);
    if (notice_) page_notice_show(notice_, page_down_text(shell_language(view_)));
  }

  void window_event(WindowEventKind kind) {
    try {
      handle_->window_event(*window_, WindowEvent{kind});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "window event handler failed: %s\n", e.what());
    }
  }

  std::unique_ptr<AppHandle> handle_;
  std::unique_ptr<GtkMainWindow> window_;
  std::unique_ptr<DecodedAhead> ahead_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* cover_ = nullptr;
  GtkWidget* notice_ = nullptr;
  ContentCover cover_state_;  // UI thread only
  PageRestarts restarts_;     // UI thread only
  std::string page_uri_;
  std::string token_;
  std::string dialog_mark_;
  std::uint64_t generation_ = 0;  // UI thread only
  int last_width_ = 0, last_height_ = 0, last_x_ = 0, last_y_ = 0;
};

void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  auto fail = [&](int status, const char* reason) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(empty);
  };
  if (!is_app_uri(uri)) return fail(404, "Not Found");
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = asset_key_for(path ? path : "");
  const AssetEntry* entry = self->handle_->context().assets.find(key);
  if (!entry) return fail(404, "Not Found");
  std::optional<Result<std::string>> ahead = self->ahead_ ? self->ahead_->take(key) : std::nullopt;
  Result<std::string> decoded = ahead ? std::move(*ahead) : brotli_decode({entry->data, entry->size});
  if (!decoded) {
    std::fprintf(stderr, "cannot decode asset %s: %s\n", key.c_str(), decoded.error().c_str());
    return fail(500, "Internal Server Error");
  }
  auto* heap = new std::string(std::move(decoded).value());
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, content_type_for(key).c_str());
  // The page loads its module script and style sheet in CORS mode (crossorigin).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers travel back as a small script that settles the page's pending call by its id: no
// script value of the shell ever reaches WebKit (values built in a context of the shell's own
// and handed to a reply of the page's context corrupted WebKit's heap).
void GtkShell::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  ChannelMessage message = parse_channel_message(text);
  text = {};
  const nlohmann::json& msg = message.json;
  if (!from_app_page(self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr, msg, self->token_)) {
    // Not the bridge of the app's own page: nothing of it is answered or run.
    std::fprintf(stderr, "command message refused: it did not come from the app's own page\n");
    return;
  }
  if (auto drawn = msg.find("drawn"); drawn != msg.end()) {
    if (drawn->is_number_unsigned()) self->page_drawn(drawn->get<std::uint64_t>());
    return;
  }
  auto id = msg.find("id");
  if (id == msg.end() || !id->is_number_unsigned()) {
    std::fprintf(stderr, "command message refused: it has no call id\n");
    return;
  }
  std::uint64_t call = id->get<std::uint64_t>();
  std::uint64_t generation = self->generation_;
  auto reply = [self, generation, call](bool ok, const std::string& json_or_error) {
    self->answer_page(generation, call, ok, json_or_error);
  };
  try {
    self->handle_->page_message(self->window_->label(), std::move(message), reply);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "command failed: %s\n", e.what());
  }
}

void GtkShell::answer_page(std::uint64_t generation, std::uint64_t call, bool ok, const std::string& json_or_error) {
  if (!handle_->on_ui_thread()) {
    post_to_ui([this, generation, call, ok, json_or_error] { answer_page(generation, call, ok, json_or_error); });
    return;
  }
  // The page that asked was replaced or closed meanwhile: its calls went with it.
  if (!view_ || generation != generation_) return;
  std::string script = page_answer_script(token_, call, ok, json_or_error);
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && navigation_allowed(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    std::fprintf(stderr, "navigation refused: %s\n", uri ? uri : "(none)");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (event == WEBKIT_LOAD_COMMITTED) self->page_gone();
  if (event == WEBKIT_LOAD_FINISHED) self->ask_page_to_draw();
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  const SemVer& v = static_cast<GtkShell*>(self_ptr)->handle_->context().version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<GtkShell*>(self)->view_;
                   }),
                   self_ptr);
}

void GtkShell::run() {
  // X11 first (also through XWayland), then any other backend: a Wayland compositor never
  // tells a client that its window is minimised, and the focus-loss lock depends on knowing it.
  gdk_set_allowed_backends("x11,*");
  // The allocator keeps the memory each poll frees for the next one instead of giving it back in
  // between (see allocator_pace.h).
  pace_allocator();
  const bool without_gpu = prepare_rendering_without_gpu();
  // Without a session bus from the desktop, nothing in the program or its web view's processes
  // starts one (GTK's file-transfer portal and WebKit's accessibility bus each asked for one on
  // the way to the first page): see kNoSessionBus. Set before any other thread reads the
  // environment; WebKit's processes inherit it.
  if (!session_bus_present(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"))) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, TRUE);
  }
  // The page's first files are decoded on a thread of their own while GTK and the web view start.
  ahead_ = std::make_unique<DecodedAhead>(handle_->context().assets);
  if (!gtk_init_check(nullptr, nullptr)) setup_failed("cannot open the display (no window system available)");
  const AppContext& ctx = handle_->context();
  if (ctx.windows.empty()) setup_failed("no window is configured");
  const WindowOptions& opts = ctx.windows.front();
  if (token_.empty()) setup_failed("no random source for the command channel");

  auto data_dir = handle_->app_data_dir();
  if (!data_dir) setup_failed("no data folder: " + data_dir.error());
  std::filesystem::path web_data = data_dir.value() / "webdata";
  std::error_code ec;
  std::filesystem::create_directories(web_data, ec);
  std::filesystem::permissions(data_dir.value(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(),
      nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web processes' extension, when it lies beside the program: it paces their allocator as
  // this process's own is paced, and has their font configuration read on a thread.
  std::filesystem::path extensions = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / kExtensionFolder;
  if (!ec && std::filesystem::is_directory(extensions, ec)) {
    webkit_web_context_set_web_extensions_directory(web, extensions.c_str());
  }
  webkit_web_context_register_uri_scheme(web, kScheme, serve_asset, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Not registered as a local scheme: WebKit refuses to load the page's own in-memory objects
  // (blob: addresses of decrypted previews) for local schemes.

  // Exports of decrypted files: saved into the download folder, the outcome told to the page.
  attach_downloads(web, std::string("blob:") + kOrigin + "/", [this](const DownloadOutcome& o) {
    nlohmann::json payload = o.ok ? nlohmann::json{{"ok", true}, {"name", o.name}, {"folder", o.folder}}
                                  : nlohmann::json{{"ok", false}, {"error", o.error}};
    (void)window_->emit_event("vl://download", payload);
  });

  bool automation = env_on("VELMORA_AUTOMATION");
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler(content, kChannel)) {
    setup_failed("cannot register the command channel");
  }
  g_signal_connect(content, (std::string("script-message-received::") + kChannel).c_str(),
                   G_CALLBACK(on_message), this);
  std::string script = page_bridge_script(token_, dialog_mark_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  install_pdf_viewer_guard(content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, env_on("VELMORA_DEVTOOLS"));
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, env_on("VELMORA_CONSOLE"));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  choose_rendering(settings, without_gpu);
  WebKitWebsitePolicies* policies = page_media_policies();

  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                                   content, "settings", settings, "website-policies", policies,
                                                   "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(content);
  if (!view_widget) setup_failed("cannot create the web view");
  view_ = WEBKIT_WEB_VIEW(view_widget);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<GtkShell*>(self)->page_ended(reason);
                   }),
                   this);
  install_script_dialogs(view_, content, dialog_mark_, token_);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) setup_failed("cannot create the window");
  window_->widget = win;
  gtk_window_set_title(GTK_WINDOW(win), opts.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), opts.width, opts.height);
  gtk_window_set_resizable(GTK_WINDOW(win), opts.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), opts.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), opts.always_on_top);
  if (opts.min_size || opts.max_size) {
    GdkGeometry geometry{};
    int hints = 0;
    if (opts.min_size) {
      geometry.min_width = opts.min_size->first;
      geometry.min_height = opts.min_size->second;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (opts.max_size) {
      geometry.max_width = opts.max_size->first;
      geometry.max_height = opts.max_size->second;
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (ctx.default_window_icon && !ctx.default_window_icon->rgba.empty()) {
    const Image& icon = *ctx.default_window_icon;
    GBytes* px = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(win), pix);
    g_object_unref(pix);
    g_bytes_unref(px);
  }
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view_widget);
  cover_ = page_cover();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
  notice_ = page_notice();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice_);
  gtk_container_add(GTK_CONTAINER(win), overlay);
  show_page_background(win, view_);

  g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     g_timeout_add(kFocusSettleMs, +[](gpointer s) -> gboolean {
                       static_cast<GtkShell*>(s)->window_event(WindowEventKind::FocusLost);
                       return G_SOURCE_REMOVE;
                     }, self);
                     return FALSE;
                   }),
                   this);
  // A window shown again: the page is asked anew to say when it has drawn (see ask_page_to_draw).
  g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->ask_page_to_draw();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     if ((e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(e->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
                       static_cast<GtkShell*>(self)->ask_page_to_draw();
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->window_event(WindowEventKind::Focused);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                     auto* self = static_cast<GtkShell*>(p);
                     if (e->width != self->last_width_ || e->height != self->last_height_) {
                       self->last_width_ = e->width;
                       self->last_height_ = e->height;
                       self->window_event(WindowEventKind::Resized);
                     }
                     if (e->x != self->last_x_ || e->y != self->last_y_) {
                       self->last_x_ = e->x;
                       self->last_y_ = e->y;
                       self->window_event(WindowEventKind::Moved);
                     }
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->window_event(WindowEventKind::CloseRequested);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_event(WindowEventKind::Destroyed);
                     shell->window_->widget = nullptr;
                     shell->view_ = nullptr;
                     shell->cover_ = nullptr;
                     shell->notice_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  page_uri_ = std::string(kOrigin) + "/" + (opts.page.empty() ? "index.html" : opts.page);
  webkit_web_view_load_uri(view_, page_uri_.c_str());
  if (opts.visible) gtk_widget_show_all(win);
  if (opts.focused) gtk_window_present(GTK_WINDOW(win));

  gtk_main();
  // The last window is closed: the process ends here, without waiting for workers; an export
  // still being written stops and leaves nothing behind.
  stop_downloads();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

Result<std::unique_ptr<Application>> build_gtk_app(AppBuilder builder, AppContext context) {
  if (context.identifier.empty()) return Error{"the application has no identifier"};
  return std::unique_ptr<Application>(std::make_unique<GtkShell>(std::move(builder), std::move(context)));
}

}  // namespace velmora
