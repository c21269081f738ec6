#pragma once
// The Windows side of the system integrations: hidden Windows PowerShell scripts for the
// user-consent check, the consent prompt and toast notifications, and rundll32's URL handler.
// Building the scripts, the argument lists and reading the output is plain code, shared by
// every build; only starting the processes is Windows code (see ProcessLauncher).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/integrations.h"
#include "util/result.h"

namespace velmora {

// The availability script: prints true when the verifier reports itself Available.
std::string consent_check_script();
// The prompt script around the reason (quotation marks and apostrophes removed); prints
// SUCCESS when the user was verified.
std::string consent_prompt_script(std::string_view reason);
// The toast script with the title as its first line of text and the body as its second.
std::string toast_script(std::string_view title, std::string_view body);

// The removals and replacements applied to page texts before they enter a script.
std::string clean_prompt_reason(std::string_view reason);
std::string escape_toast_text(std::string_view text);

// A PowerShell expression that evaluates to exactly `text`. The text travels as base64 in a
// single-quoted literal, so none of its characters can end the literal or be evaluated.
std::string powershell_text_literal(std::string_view text);

// "-NoProfile", "-NonInteractive", "-Command" and the script.
std::vector<std::string> powershell_arguments(std::string script);

// The programs, by absolute path inside the system folder (never looked up through PATH).
std::string powershell_path(std::string_view system_dir);
std::string rundll32_path(std::string_view system_dir);

// One command line from a program path and arguments, quoted so that the C runtime's
// argument parsing gives every argument back unchanged.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// A waited child's standard output, decoded, trimmed and compared with one word.
bool output_is_word(std::string_view raw_output, std::string_view word);

// Starts child processes without a console window.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs to the end with empty input; answers the raw standard output (standard error and the
  // exit status are not looked at), or the system's error text when it cannot be started.
  virtual Result<std::string> run_waited(const std::string& program,
                                         const std::vector<std::string>& args) = 0;
  // Starts and lets go at once.
  virtual Status start(const std::string& program, const std::vector<std::string>& args) = 0;
};

class WindowsIntegrations final : public SystemIntegrations {
 public:
  WindowsIntegrations(std::unique_ptr<ProcessLauncher> launcher, std::string system_dir);

  bool consent_available() override;
  Result<bool> consent_prompt(const std::string& reason) override;
  void show_notification(const std::string& title, const std::string& body) override;
  Status open_url(const std::string& url) override;

 private:
  std::unique_ptr<ProcessLauncher> launcher_;
  std::string system_dir_;
};

}  // namespace velmora
