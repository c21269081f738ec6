/*
 * Turns page texts into Windows PowerShell scripts and rundll32 calls, and reads back their
 * output. Each script is a set of fixed lines joined by script_of. Page texts enter a script only
 * after a cleaning or escaping step, and then as base64 carried by powershell_text_literal.
 * WindowsIntegrations pairs a script with powershell_arguments and the program path under
 * system_dir_, and hands both to its ProcessLauncher. For waited runs it compares the trimmed
 * standard output with one word.
 */
#include "commands/windows_integrations.h"

#include <openssl/evp.h>

#include <initializer_list>
#include <utility>

#include "commands/unicode_text.h"

namespace velmora {
namespace {

// A script is a line feed followed by its lines, each ended by a line feed.
std::string script_of(std::initializer_list<std::string_view> lines) {
  std::string script = "\n";
  for (std::string_view line : lines) {
    script.append(line);
    script.push_back('\n');
  }
  return script;
}

// The consent scripts differ only in the line that awaits the verifier, the line that prints
// the answer, and the word printed on failure.
std::string consent_script(std::string_view await_line, std::string_view print_line,
                           std::string_view failure_line) {
  // With ErrorActionPreference set to Stop, any failing step jumps to catch, which prints the
  // failure word. Await makes the one-parameter AsTask generic for the result type, blocks on the
  // task without a time limit and yields its Result.
  return script_of({
      R"ps($ErrorActionPreference = 'Stop')ps",
      R"ps(try {)ps",
      R"ps(  Add-Type -AssemblyName System.Runtime.WindowsRuntime)ps",
      R"ps(  $asTaskGeneric = ([System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object { $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' })[0])ps",
      R"ps(  function Await($WinRtTask, $ResultType) {)ps",
      R"ps(    $asTask = $asTaskGeneric.MakeGenericMethod($ResultType))ps",
      R"ps(    $netTask = $asTask.Invoke($null, @($WinRtTask)))ps",
      R"ps(    $netTask.Wait(-1) | Out-Null)ps",
      R"ps(    $netTask.Result)ps",
      R"ps(  })ps",
      R"ps(  [Windows.Security.Credentials.UI.UserConsentVerifier,Windows.Security.Credentials.UI,ContentType=WindowsRuntime] | Out-Null)ps",
      await_line,
      print_line,
      R"ps(} catch {)ps",
      failure_line,
      R"ps(})ps",
  });
}

// Copies the text char by char, so an empty `to` deletes every `from`. Bytes are compared singly,
// so only single-byte characters can be replaced.
std::string replace_all(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == from) {
      out.append(to);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a
  // terminating NUL, hence the extra byte. For example, 5 bytes give 8 characters in a 9-byte
  // buffer. The resize drops the NUL, and empty input gives an empty string.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

// Prints true only when the availability equals Available; any other value or any exception prints
// false.
std::string consent_check_script() {
  return consent_script(
      R"ps(  $avail = Await ([Windows.Security.Credentials.UI.UserConsentVerifier]::CheckAvailabilityAsync()) ([Windows.Security.Credentials.UI.UserConsentVerifierAvailability]))ps",
      R"ps(  if ($avail -eq 'Available') { Write-Output 'true' } else { Write-Output 'false' })ps",
      R"ps(  Write-Output 'false')ps");
}

// The reason is cleaned and then spliced in only as a base64 literal, so it reaches
// RequestVerificationAsync as a string value.
std::string consent_prompt_script(std::string_view reason) {
  const std::string await_line =
      R"ps(  $res = Await ([Windows.Security.Credentials.UI.UserConsentVerifier]::RequestVerificationAsync()ps" +
      powershell_text_literal(clean_prompt_reason(reason)) +
      R"ps()) ([Windows.Security.Credentials.UI.UserConsentVerificationResult]))ps";
  return consent_script(
      await_line,
      R"ps(  if ($res -eq 'Verified') { Write-Output 'SUCCESS' } else { Write-Output 'FAILED' })ps",
      R"ps(  Write-Output 'FAILED')ps");
}

// Title and body are XML-escaped, then joined to the template with + as base64 literals, so they
// never appear inside the double-quoted strings. The empty catch keeps a failed toast silent.
std::string toast_script(std::string_view title, std::string_view body) {
  const std::string template_line =
      R"ps(    $template = "<toast><visual><binding template='ToastGeneric'><text>" + )ps" +
      powershell_text_literal(escape_toast_text(title)) + R"ps( + "</text><text>" + )ps" +
      powershell_text_literal(escape_toast_text(body)) +
      R"ps( + "</text></binding></visual><audio src='ms-winsoundevent:Notification.Default'/></toast>")ps";
  return script_of({
      R"ps(try {)ps",
      R"ps(    [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] | Out-Null)ps",
      R"ps(    [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null)ps",
      R"ps(    $xml = New-Object Windows.Data.Xml.Dom.XmlDocument)ps",
      template_line,
      R"ps(    $xml.LoadXml($template))ps",
      R"ps(    $toast = [Windows.UI.Notifications.ToastNotification]::new($xml))ps",
      R"ps(    [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Velmora').Show($toast))ps",
      R"ps(} catch {})ps",
  });
}

std::string clean_prompt_reason(std::string_view reason) {
  return replace_all(replace_all(reason, '"', ""), '\'', "");
}

std::string escape_toast_text(std::string_view text) {
  // The ampersand is replaced first; otherwise the & in &lt; and &gt; would be escaped again,
  // turning < into &amp;lt;.
  std::string out = replace_all(text, '&', "&amp;");
  out = replace_all(out, '<', "&lt;");
  out = replace_all(out, '>', "&gt;");
  out = replace_all(out, '\'', "''");
  return replace_all(out, '\n', " ");
}

std::string powershell_text_literal(std::string_view text) {
  // The base64 alphabet has no apostrophe, so the single-quoted literal cannot be closed early.
  // PowerShell decodes the bytes back as UTF-8.
  return "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
         base64(text) + "'))";
}

std::vector<std::string> powershell_arguments(std::string script) {
  // The whole script is a single argument after -Command.
  return {"-NoProfile", "-NonInteractive", "-Command", std::move(script)};
}

std::string powershell_path(std::string_view system_dir) {
  return std::string(system_dir) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string rundll32_path(std::string_view system_dir) {
  return std::string(system_dir) + "\\rundll32.exe";
}

std::string windows_command_line(std::string_view program,
                                 const std::vector<std::string>& args) {
  // The program name is read up to the closing quotation mark, without backslash escapes;
  // a path cannot hold a quotation mark.
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& arg : args) {
    line.push_back(' ');
    // A plain argument goes in bare. An empty one still needs quotation marks to count as an
    // argument.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line.append(arg);
      continue;
    }
    line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quotation mark are doubled, and the mark itself escaped.
      line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      line.push_back(c);
    }
    // Backslashes before the closing mark are doubled so that it still closes.
    line.append(2 * backslashes, '\\');
    line.push_back('"');
  }
  return line;
}

bool output_is_word(std::string_view raw_output, std::string_view word) {
  // Bad bytes become U+FFFD before trimming, so such output can never equal an ASCII word.
  // "true\r\n" trims to true.
  return trim_unicode_whitespace(to_valid_utf8(raw_output)) == word;
}

WindowsIntegrations::WindowsIntegrations(std::unique_ptr<ProcessLauncher> launcher,
                                         std::string system_dir)
    : launcher_(std::move(launcher)), system_dir_(std::move(system_dir)) {}

bool WindowsIntegrations::consent_available() {
  auto output = launcher_->run_waited(powershell_path(system_dir_),
                                      powershell_arguments(consent_check_script()));
  // A process that could not be started reads as unavailable; its exit status is never looked at.
  return output && output_is_word(output.value(), "true");
}

Result<bool> WindowsIntegrations::consent_prompt(const std::string& reason) {
  auto output = launcher_->run_waited(powershell_path(system_dir_),
                                      powershell_arguments(consent_prompt_script(reason)));
  // Only a failed run_waited is an error. FAILED or any other output is a plain false.
  if (!output) return Error{output.error()};
  return output_is_word(output.value(), "SUCCESS");
}

void WindowsIntegrations::show_notification(const std::string& title, const std::string& body) {
  // A toast that cannot be started is not shown; nothing is reported.
  (void)launcher_->start(powershell_path(system_dir_), powershell_arguments(toast_script(title, body)));
}

Status WindowsIntegrations::open_url(const std::string& url) {
  // The URL is one argument after the handler name, and the Status reports only whether rundll32
  // started.
  return launcher_->start(rundll32_path(system_dir_), {"url.dll,FileProtocolHandler", url});
}

}  // namespace velmora
