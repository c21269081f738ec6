#pragma once
// Choices the GTK backend makes from what it finds on the desktop, kept apart from GTK so they
// can be tested: the language of the shell's own texts (its script dialogs' buttons, its word
// when the page is down), whether the only OpenGL renderer is a software one or there is no GPU
// device at all, and whether the desktop gave the program a session bus.

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The languages the page offers; dialogs use the same six.
// A language tag ("de", "de-CH", "de_DE.UTF-8") as one of them, or "" when it is none of them.
std::string supported_language(std::string_view tag);

// The dialogs' language: the page's when it named one of the six, else the first of the
// desktop's languages (most preferred first) that is one of them, else English.
std::string dialog_language(std::string_view page_language, const std::vector<std::string>& desktop_languages);

struct DialogButtons {
  std::string ok;      // with a "_" before the mnemonic letter
  std::string cancel;  // likewise
};

// The buttons of a script dialog in `language` (one of the six; English for anything else).
DialogButtons dialog_buttons(std::string_view language);

// What the window says, in `language` (likewise), when the page has stopped again and again and
// is not loaded again.
std::string page_down_text(std::string_view language);

// Whether the rendering devices found are all software renderers. Each entry is the extension
// list of one EGL device; a software device (Mesa's llvmpipe or softpipe) names
// EGL_MESA_device_software. No device at all tells nothing: false.
bool only_software_rendering(const std::vector<std::string>& device_extensions);

// Whether the machine has a device node a hardware renderer draws through: a DRM node among the
// names in /dev/dri ("card0", "renderD128") or an NVIDIA one among those in /dev ("nvidia0",
// "nvidiactl"). Without any, every renderer is a software one.
bool gpu_device_present(const std::vector<std::string>& dri_names, const std::vector<std::string>& dev_names);

// The value of DBUS_SESSION_BUS_ADDRESS that names no bus at all. The shell sets it when the
// desktop gave the program no session bus: GLib would otherwise start a bus of its own (X11
// autolaunch) for the first D-Bus user in the program or its web view's processes, a
// dbus-daemon that outlives the program.
inline constexpr const char* kNoSessionBus = "disabled:";

// Whether the desktop gave this process a session bus: `address` (DBUS_SESSION_BUS_ADDRESS)
// set to anything but kNoSessionBus, or else a bus socket in `runtime_dir` (XDG_RUNTIME_DIR).
// Either may be null (unset).
bool session_bus_present(const char* address, const char* runtime_dir);

}  // namespace velmora
