// How the window looks before the page has painted (and when it is down), and how the web view
// draws.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/desktop_choices.h"
#include "shell/gtk_parts.h"

namespace velmora {

namespace {

// The page's own background (the body's colour in the page's style sheet).
constexpr GdkRGBA kPageBackground{2 / 255.0, 8 / 255.0, 23 / 255.0, 1.0};
constexpr const char* kWindowCss = "window { background-color: #020817; }";
// The page's light text on its background.
constexpr const char* kNoticeCss = "label { color: #e2e8f0; font-size: 15px; }";

// The extension lists of the EGL devices on this machine; empty when they cannot be listed.
std::vector<std::string> egl_device_extensions() {
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !query_string) return {};
  EGLint count = 0;
  if (!query_devices(0, nullptr, &count) || count <= 0) return {};
  std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
  if (!query_devices(count, devices.data(), &count)) return {};
  std::vector<std::string> out;
  for (EGLint i = 0; i < count; ++i) {
    const char* ext = query_string(devices[static_cast<std::size_t>(i)], EGL_EXTENSIONS);
    out.emplace_back(ext ? ext : "");
  }
  return out;
}

// The names in a folder; none when it cannot be read.
std::vector<std::string> names_in(const char* folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

}  // namespace

bool prepare_rendering_without_gpu() {
  if (gpu_device_present(names_in("/dev/dri"), names_in("/dev"))) return false;
  // Set before GTK and WebKit start, while no other thread reads the environment; a setting of
  // the user's own stays.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Nor does GTK look for the OpenGL visuals of the display (through GLX, in the software driver):
  // nothing of this window draws with OpenGL when the web view draws without acceleration.
  g_setenv("GDK_GL", "disable", FALSE);
  return true;
}

void show_page_background(GtkWidget* window, WebKitWebView* view) {
  webkit_web_view_set_background_color(view, &kPageBackground);
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

GtkWidget* page_cover() {
  GtkWidget* cover = gtk_drawing_area_new();
  gtk_widget_set_no_show_all(cover, TRUE);
  gtk_widget_add_events(cover, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(cover, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     gdk_cairo_set_source_rgba(cr, &kPageBackground);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  return cover;
}

GtkWidget* page_notice() {
  GtkWidget* notice = gtk_label_new(nullptr);
  gtk_widget_set_no_show_all(notice, TRUE);
  gtk_widget_set_halign(notice, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(notice, GTK_ALIGN_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(notice), 60);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, kNoticeCss, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(notice), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
  return notice;
}

void page_notice_show(GtkWidget* notice, const std::string& text) {
  gtk_label_set_text(GTK_LABEL(notice), text.c_str());
  gtk_widget_show(notice);
}

void choose_rendering(WebKitSettings* settings, bool without_gpu) {
  if (without_gpu || only_software_rendering(egl_device_extensions())) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace velmora
