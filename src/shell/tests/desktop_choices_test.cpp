/*
 * Tests choices that depend on the desktop: the dialogs' language (the page's first, then the
 * desktop's locales in order, then English), the button and page-down texts per language, whether
 * EGL devices offer only software rendering, whether a DRM or NVIDIA device node exists, and
 * whether a session bus can be reached.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/desktop_choices.h"

namespace velmora {
namespace {

TEST(DialogLanguage, ThePageFirstThenTheDesktopThenEnglish) {
  struct Case {
    const char* page;
    std::vector<std::string> desktop;
    const char* expected;
  };
  // Locale names are cut to their language before "_", "." or "@"; "C" and "POSIX" are skipped,
  // and so is a language the dialogs lack, such as pt. Tags match without regard to case ("ES-mx"
  // gives es), while "ita" is not taken as a tag.
  const Case cases[] = {
      {"it", {"en_US.UTF-8", "en"}, "it"},
      {"zh", {}, "zh"},
      {"", {"de_DE.UTF-8", "de_DE", "de", "C"}, "de"},
      {"pt", {"fr_FR@euro", "C"}, "fr"},  // a page language the dialogs lack: the desktop's
      {"", {"pt_BR.UTF-8", "es_ES.UTF-8"}, "es"},
      {"", {"C", "POSIX"}, "en"},
      {"", {}, "en"},
      {"ES-mx", {}, "es"},
      {"ita", {"it"}, "it"},  // not a tag of Italian: skipped, the desktop's decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dialog_language(c.page, c.desktop), c.expected) << "page language '" << c.page << "'";
  }
}

TEST(DialogLanguage, TextsInEachLanguage) {
  EXPECT_EQ(dialog_buttons("it").cancel, "_Annulla");
  EXPECT_EQ(dialog_buttons("de").cancel, "_Abbrechen");
  EXPECT_EQ(dialog_buttons("fr").cancel, "A_nnuler");
  EXPECT_EQ(dialog_buttons("es").ok, "_Aceptar");
  EXPECT_EQ(dialog_buttons("zh").cancel, "取消(_C)");
  EXPECT_EQ(dialog_buttons("en").cancel, "_Cancel");
  // An unknown language falls back to the English texts, for the buttons and for page_down_text
  // alike.
  EXPECT_EQ(dialog_buttons("xx").cancel, "_Cancel");
  EXPECT_EQ(page_down_text("xx"), page_down_text("en"));
  EXPECT_NE(page_down_text("it"), page_down_text("en"));
}

TEST(Rendering, SoftwareOnlyWhenEveryDeviceIsASoftwareRenderer) {
  const std::string software = "EGL_MESA_device_software EGL_EXT_device_query_name";
  const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node EGL_EXT_device_query_name";
  // Software only when at least one device is listed and each has the software extension as a
  // whole word; any GPU device, a longer lookalike name or an empty list gives false.
  EXPECT_TRUE(only_software_rendering({software}));
  EXPECT_FALSE(only_software_rendering({gpu, software}));
  EXPECT_FALSE(only_software_rendering({gpu}));
  EXPECT_FALSE(only_software_rendering({}));
  EXPECT_FALSE(only_software_rendering({"EGL_MESA_device_software_not_really"}));
}

TEST(Rendering, AGpuDeviceIsADrmOrNvidiaNode) {
  struct Case {
    std::vector<std::string> dri;
    std::vector<std::string> dev;
    bool expected;
  };
  // A GPU counts when /dev/dri holds a card or renderD node, or /dev holds an entry starting with
  // nvidia; the prefix must start the name, so acard0 and my-nvidia do not count.
  const Case cases[] = {
      {{}, {"null", "tty0", "shm"}, false},                      // a container or Xvfb machine
      {{"by-path"}, {"dri", "fb0"}, false},                      // no DRM node in /dev/dri
      {{"card0"}, {"dri"}, true},                                // a display-only DRM node
      {{"by-path", "card1", "renderD128"}, {"dri"}, true},       // a GPU's nodes
      {{"renderD128"}, {}, true},                                // a render node alone
      {{}, {"nvidia0", "nvidiactl", "nvidia-modeset"}, true},    // the NVIDIA driver's nodes
      {{}, {"nvidiactl"}, true},
      {{"acard0"}, {"my-nvidia"}, false},                        // a prefix, not a part of the name
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& n : c.dri) names += " dri/" + n;
    for (const auto& n : c.dev) names += " " + n;
    EXPECT_EQ(gpu_device_present(c.dri, c.dev), c.expected) << "devices:" << names;
  }
}

TEST(SessionBus, AnAddressOrTheRuntimeFoldersSocket) {
  namespace fs = std::filesystem;
  // The folder is named by process id so concurrent runs do not share it; with_bus gets a plain
  // file named bus, without_bus none.
  const fs::path with_bus = fs::temp_directory_path() / ("velmora-bus-" + std::to_string(::getpid()));
  const fs::path without_bus = with_bus / "empty";
  fs::create_directories(without_bus);
  std::ofstream(with_bus / "bus").put('\n');
  struct Case {
    const char* address;
    const char* runtime_dir;
    bool expected;
  };
  // A non-empty address counts whatever the runtime folder holds; an unset or empty address falls
  // back to the folder's bus entry. Only the exact kNoSessionBus value means none, even with a bus
  // entry present.
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", nullptr, true},
      {"unix:abstract=/tmp/dbus-x", without_bus.c_str(), true},
      {nullptr, with_bus.c_str(), true},                  // the runtime folder's bus socket
      {"", with_bus.c_str(), true},                       // an empty address is none
      {nullptr, without_bus.c_str(), false},
      {nullptr, nullptr, false},
      {"", "", false},
      {kNoSessionBus, with_bus.c_str(), false},          // the shell's own "none" wins
      {"disabled:x", nullptr, true},                      // only the exact value names none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_bus_present(c.address, c.runtime_dir), c.expected)
        << "address " << (c.address ? c.address : "(unset)") << ", runtime folder "
        << (c.runtime_dir ? c.runtime_dir : "(unset)");
  }
  fs::remove_all(with_bus);
}

}  // namespace
}  // namespace velmora
