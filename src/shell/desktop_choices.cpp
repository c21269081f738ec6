/*
 * Picks the shell's own texts from a table of six languages by matching page or locale tags on
 * their two-letter code, falling back to English. It also judges the desktop from what the caller
 * found: the extension lists of the EGL devices, the names of device nodes, and the session bus
 * environment.
 */
#include "shell/desktop_choices.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <initializer_list>

namespace velmora {

namespace {

// One language: its two-letter code, the OK and Cancel labels of a script dialog (an underscore
// before the mnemonic) and the text shown when the page is down.
struct LanguageRow {
  const char* code;
  const char* ok;
  const char* cancel;
  const char* page_down;
};

constexpr std::array<LanguageRow, 6> kLanguages{{
    {"it", "_OK", "_Annulla", "La pagina di Velmora si è chiusa più volte di seguito. Chiudi Velmora e riaprilo."},
    {"en", "_OK", "_Cancel", "Velmora's page stopped several times in a row. Close Velmora and open it again."},
    {"de", "_OK", "_Abbrechen", "Die Seite von Velmora wurde mehrmals hintereinander beendet. Schließe Velmora und öffne es erneut."},
    {"fr", "_OK", "A_nnuler", "La page de Velmora s'est arrêtée plusieurs fois de suite. Fermez Velmora et rouvrez-le."},
    {"es", "_Aceptar", "_Cancelar", "La página de Velmora se ha cerrado varias veces seguidas. Cierra Velmora y vuelve a abrirlo."},
    {"zh", "确定(_O)", "取消(_C)", "Velmora 的页面接连多次停止运行。请关闭 Velmora 后重新打开。"},
}};

const LanguageRow* row_of(std::string_view code) {
  for (const auto& row : kLanguages) {
    if (code == row.code) return &row;
  }
  return nullptr;
}

const LanguageRow& row_or_english(std::string_view code) {
  const LanguageRow* row = row_of(code);
  // Relies on the "en" row being in the table.
  return row ? *row : *row_of("en");
}

}  // namespace

std::string supported_language(std::string_view tag) {
  if (tag.size() < 2) return {};
  // Only a bare code or one followed by a region, script or encoding part.
  if (tag.size() > 2 && tag[2] != '-' && tag[2] != '_' && tag[2] != '.' && tag[2] != '@') return {};
  std::string code;
  // Lowercased, so "DE" matches "de".
  for (char c : tag.substr(0, 2)) code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return row_of(code) ? code : std::string{};
}

std::string dialog_language(std::string_view page_language, const std::vector<std::string>& desktop_languages) {
  // The page's language wins even when a desktop language is also supported; "en" is used only
  // when none of them is.
  if (auto code = supported_language(page_language); !code.empty()) return code;
  for (const auto& tag : desktop_languages) {
    if (auto code = supported_language(tag); !code.empty()) return code;
  }
  return "en";
}

DialogButtons dialog_buttons(std::string_view language) {
  const LanguageRow& row = row_or_english(language);
  return {row.ok, row.cancel};
}

std::string page_down_text(std::string_view language) { return row_or_english(language).page_down; }

bool only_software_rendering(const std::vector<std::string>& device_extensions) {
  if (device_extensions.empty()) return false;
  // Every device must be a software one; a single hardware device makes this false.
  return std::all_of(device_extensions.begin(), device_extensions.end(), [](const std::string& extensions) {
    // Whole names only: the list is separated by blanks.
    const std::string padded = " " + extensions + " ";
    return padded.find(" EGL_MESA_device_software ") != std::string::npos;
  });
}

bool gpu_device_present(const std::vector<std::string>& dri_names, const std::vector<std::string>& dev_names) {
  auto named = [](const std::vector<std::string>& names, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      // Prefix match: "renderD128", "card1" and "nvidia-modeset" all count.
      return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.rfind(p, 0) == 0; });
    });
  };
  return named(dri_names, {"card", "renderD"}) || named(dev_names, {"nvidia"});
}

bool session_bus_present(const char* address, const char* runtime_dir) {
  // A set, non-empty address decides alone, even when a bus socket exists; an empty address counts
  // as unset.
  if (address && *address) return std::string_view(address) != kNoSessionBus;
  std::error_code ec;
  // The error_code form turns a failing check into false instead of an exception.
  return runtime_dir && *runtime_dir && std::filesystem::exists(std::filesystem::path(runtime_dir) / "bus", ec);
}

}  // namespace velmora
