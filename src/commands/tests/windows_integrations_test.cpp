// The Windows integrations' scripts, argument lists and output handling, checked byte for byte
// with a stand-in process launcher.

#include "commands/windows_integrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/integrations.h"
#include "commands/security_state.h"

namespace velmora {
namespace {

// Lines 1 to 11, shared by the availability and the prompt script.
const std::string kConsentHead = R"ps(
$ErrorActionPreference = 'Stop'
try {
  Add-Type -AssemblyName System.Runtime.WindowsRuntime
  $asTaskGeneric = ([System.WindowsRuntimeSystemExtensions].GetMethods() | Where-Object { $_.Name -eq 'AsTask' -and $_.GetParameters().Count -eq 1 -and $_.GetParameters()[0].ParameterType.Name -eq 'IAsyncOperation`1' })[0]
  function Await($WinRtTask, $ResultType) {
    $asTask = $asTaskGeneric.MakeGenericMethod($ResultType)
    $netTask = $asTask.Invoke($null, @($WinRtTask))
    $netTask.Wait(-1) | Out-Null
    $netTask.Result
  }
  [Windows.Security.Credentials.UI.UserConsentVerifier,Windows.Security.Credentials.UI,ContentType=WindowsRuntime] | Out-Null
)ps";

// The availability script prints true only when the check returns Available. Any exception inside
// the try prints false, so a broken environment reads as unavailable.
const std::string kCheckScript = kConsentHead + R"ps(  $avail = Await ([Windows.Security.Credentials.UI.UserConsentVerifier]::CheckAvailabilityAsync()) ([Windows.Security.Credentials.UI.UserConsentVerifierAvailability])
  if ($avail -eq 'Available') { Write-Output 'true' } else { Write-Output 'false' }
} catch {
  Write-Output 'false'
}
)ps";

// The reason travels base64-encoded (UTF-8), after quotation marks and apostrophes are removed.
std::string prompt_script_with(const std::string& base64_reason) {
  // The encoded reason sits inside a single-quoted literal and is decoded as UTF-8 only when the
  // script runs. The base64 alphabet has no apostrophe, so the reason can never close the literal.
  // Verified prints SUCCESS and anything else prints FAILED.
  return kConsentHead + R"ps(  $res = Await ([Windows.Security.Credentials.UI.UserConsentVerifier]::RequestVerificationAsync([System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String(')ps" +
         base64_reason + R"ps(')))) ([Windows.Security.Credentials.UI.UserConsentVerificationResult])
  if ($res -eq 'Verified') { Write-Output 'SUCCESS' } else { Write-Output 'FAILED' }
} catch {
  Write-Output 'FAILED'
}
)ps";
}

std::string toast_script_with(const std::string& base64_title, const std::string& base64_body) {
  // Title and body are each decoded from base64 into the toast XML at run time, so they must
  // already be escaped for XML. The empty catch swallows any failure, and the notifier is created
  // with a fixed name.
  return R"ps(
try {
    [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = WindowsRuntime] | Out-Null
    [Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null
    $xml = New-Object Windows.Data.Xml.Dom.XmlDocument
    $template = "<toast><visual><binding template='ToastGeneric'><text>" + [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String(')ps" +
         base64_title + R"ps(')) + "</text><text>" + [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String(')ps" +
         base64_body + R"ps(')) + "</text></binding></visual><audio src='ms-winsoundevent:Notification.Default'/></toast>"
    $xml.LoadXml($template)
    $toast = [Windows.UI.Notifications.ToastNotification]::new($xml)
    [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('Velmora').Show($toast)
} catch {}
)ps";
}

// One recorded process call: the program, its argument list, and whether the caller waited for
// output or only started the process.
struct Launch {
  std::string program;
  std::vector<std::string> args;
  bool waited;
};

// Every call is appended to the log. Waited runs return output and starts return start_result, and
// tests set both before calling.
class RecordingLauncher final : public ProcessLauncher {
 public:
  // The log is not owned. The fixture's launches vector is declared before integrations, which
  // owns this launcher, so the vector outlives it.
  explicit RecordingLauncher(std::vector<Launch>* log) : log_(log) {}
  Result<std::string> output = std::string();
  Status start_result = ok_status();

  Result<std::string> run_waited(const std::string& program, const std::vector<std::string>& args) override {
    log_->push_back({program, args, true});
    return output;
  }
  Status start(const std::string& program, const std::vector<std::string>& args) override {
    log_->push_back({program, args, false});
    return start_result;
  }

 private:
  std::vector<Launch>* log_;
};

class WindowsIntegrationsTest : public ::testing::Test {
 protected:
  // The raw pointer is kept after ownership moves to WindowsIntegrations so tests can change the
  // launcher's answers. The system folder given here is where the program paths in kPowerShell and
  // the rundll32 test come from.
  WindowsIntegrationsTest() {
    auto owned = std::make_unique<RecordingLauncher>(&launches);
    launcher = owned.get();
    integrations = std::make_unique<WindowsIntegrations>(std::move(owned), "C:\\Windows\\system32");
  }
  std::vector<Launch> launches;
  RecordingLauncher* launcher = nullptr;
  std::unique_ptr<WindowsIntegrations> integrations;
};

const std::string kPowerShell = "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe";

TEST(WindowsScripts, AvailabilityScriptIsExact) {
  EXPECT_EQ(consent_check_script(), kCheckScript);
  // The length check catches stray whitespace that a diff of long scripts could hide.
  EXPECT_EQ(consent_check_script().size(), 942u);
}

TEST(WindowsScripts, PromptScriptCarriesTheCleanedReasonAsData) {
  // Quotation marks and apostrophes are removed; $, backticks and typographic quotes stay
  // but travel base64-encoded, so they are shown and never evaluated.
  EXPECT_EQ(clean_prompt_reason("Sblocca \"Velmora\" l'app $(calc) `whoami` \u2018x\u2019 \u201cy\u201d"),
            "Sblocca Velmora lapp $(calc) `whoami` \u2018x\u2019 \u201cy\u201d");
  EXPECT_EQ(consent_prompt_script("Sblocca \"Velmora\" l'app $(calc) `whoami` \u2018x\u2019 \u201cy\u201d"),
            prompt_script_with("U2Jsb2NjYSBWZWxtb3JhIGxhcHAgJChjYWxjKSBgd2hvYW1pYCDigJh44oCZIOKAnHnigJ0="));
  // A reason made only of quotation marks and apostrophes cleans to empty text, which leaves the
  // base64 slot empty.
  EXPECT_EQ(consent_prompt_script("\"'\"''"), prompt_script_with(""));
  EXPECT_EQ(consent_prompt_script("Sblocca il vault"), prompt_script_with("U2Jsb2NjYSBpbCB2YXVsdA=="));
}

TEST(WindowsScripts, ToastScriptCarriesTheEscapedTextsAsData) {
  // <, > and & become XML entities and an apostrophe is doubled. In the second case each \n
  // becomes a space, so "\r\n" ends up as "\r ", and an existing entity is escaped again (&lt;
  // gives &amp;lt;).
  EXPECT_EQ(escape_toast_text("<b>Tom & Jerry's</b>"), "&lt;b&gt;Tom &amp; Jerry''s&lt;/b&gt;");
  EXPECT_EQ(escape_toast_text("a\nb\r\nc &lt;"), "a b\r c &amp;lt;");
  // Both texts are escaped first and then base64-encoded, so no $, backtick or quote from them
  // appears in the script itself.
  EXPECT_EQ(toast_script("<b>Tom & Jerry's</b>",
                         "riga 1\nriga 2\r $(calc) `n \"q\" \u2018s\u2019 \u201ed\u201c ${env:USERNAME}"),
            toast_script_with("Jmx0O2ImZ3Q7VG9tICZhbXA7IEplcnJ5JydzJmx0Oy9iJmd0Ow==",
                              "cmlnYSAxIHJpZ2EgMg0gJChjYWxjKSBgbiAicSIg4oCYc+KAmSDigJ5k4oCcICR7ZW52OlVTRVJOQU1FfQ=="));
  EXPECT_EQ(toast_script("", ""), toast_script_with("", ""));
}

TEST(WindowsScripts, PageTextNeverReachesTheScriptOutsideBase64) {
  // The text tries to close a literal and start commands, and includes typographic quotes. None of
  // its words or quotes may appear in any generated script, which shows all page text travels only
  // inside base64.
  const std::string hostile = "'); Start-Process calc; $(calc) `\" \u2018 \u2019 \u201c \u201d \u201e";
  for (const std::string& script :
       {consent_prompt_script(hostile), toast_script(hostile, hostile), toast_script("t", hostile)}) {
    EXPECT_EQ(script.find("calc"), std::string::npos);
    EXPECT_EQ(script.find("\u2018"), std::string::npos);
    EXPECT_EQ(script.find("\u201e"), std::string::npos);
  }
}

// Arguments without spaces or quotes stay bare. Empty text, spaces, tabs, newlines or quotes make
// the argument quoted. Backslashes are doubled only before a quote or the closing quote: "dir x\"
// gains one backslash at its end, while "x\\" with no space stays unquoted and unchanged.
TEST(WindowsScripts, CommandLineQuotingGivesEveryArgumentBack) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, R"("C:\p.exe")"},
      {{"-NoProfile", "url.dll,FileProtocolHandler"}, R"("C:\p.exe" -NoProfile url.dll,FileProtocolHandler)"},
      {{""}, R"("C:\p.exe" "")"},
      {{"a b"}, R"("C:\p.exe" "a b")"},
      {{"a\\b c"}, R"("C:\p.exe" "a\b c")"},
      {{"say \"hi\""}, R"("C:\p.exe" "say \"hi\"")"},
      {{"a\\\"b"}, R"("C:\p.exe" "a\\\"b")"},
      {{"dir x\\"}, R"("C:\p.exe" "dir x\\")"},
      {{"x\\\\"}, R"("C:\p.exe" x\\)"},
      {{"line\nfeed", "tab\there"}, "\"C:\\p.exe\" \"line\nfeed\" \"tab\there\""},
      {{"https://a.test/?q=1&r=\"2\""}, R"("C:\p.exe" "https://a.test/?q=1&r=\"2\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line("C:\\p.exe", c.args), c.line);
}

// The output must equal the word exactly after trimming Unicode white space at both ends. Case
// differences, a trailing dot, an invalid byte, a byte-order mark or a second line all fail.
TEST(WindowsScripts, OutputIsDecodedTrimmedAndComparedWithOneWord) {
  struct Case {
    std::string output;
    bool success;
  };
  const Case cases[] = {
      {"SUCCESS", true},
      {"\r\n\r\nSUCCESS\r\n\r\n", true},
      {"\xef\xbb\xbf SUCCESS", false},  // a byte-order mark is not white space
      {"\u3000SUCCESS\u00a0", true},
      {"success", false},
      {"SUCCESS.", false},
      {"SUCCESS\xff", false},
      {"FAILED", false},
      {"", false},
      {"SUCCESS\r\nSUCCESS", false},
  };
  for (const auto& c : cases) EXPECT_EQ(output_is_word(c.output, "SUCCESS"), c.success) << c.output;
}

// The check runs PowerShell from the system folder with -NoProfile -NonInteractive -Command and
// waits for its output. "true" with a trailing CRLF counts as available.
TEST_F(WindowsIntegrationsTest, AvailabilityRunsTheCheckScriptWaited) {
  launcher->output = std::string("true\r\n");
  EXPECT_TRUE(integrations->consent_available());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, kPowerShell);
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", kCheckScript}));
  EXPECT_TRUE(launches[0].waited);

  // "True" fails because the comparison is exact, and a launcher error is answered as unavailable
  // rather than passed on.
  launcher->output = std::string("True");
  EXPECT_FALSE(integrations->consent_available());
  launcher->output = std::string("false");
  EXPECT_FALSE(integrations->consent_available());
  launcher->output = Error{"The system cannot find the file specified. (Windows error 2)"};
  EXPECT_FALSE(integrations->consent_available());
}

TEST_F(WindowsIntegrationsTest, PromptAnswersAndResetsThroughTheCommand) {
  SecurityState state;
  *state.failed_attempts.lock() = 2;

  // FAILED answers false and leaves the counter at 2. A launcher error is answered verbatim.
  // SUCCESS surrounded by newlines answers true and resets the counter.
  launcher->output = std::string("FAILED\r\n");
  EXPECT_FALSE(biometric_authenticate(state, *integrations, "Conferma").value());
  EXPECT_EQ(*state.failed_attempts.lock(), 2u);

  launcher->output = Error{"Access is denied. (Windows error 5)"};
  EXPECT_EQ(biometric_authenticate(state, *integrations, "Conferma").error(), "Access is denied. (Windows error 5)");

  launcher->output = std::string("\nSUCCESS\n");
  EXPECT_TRUE(biometric_authenticate(state, *integrations, "Conferma").value());
  EXPECT_EQ(*state.failed_attempts.lock(), 0u);

  // Each of the three prompts launched PowerShell, and the last one carries the encoded reason and
  // was waited for.
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(launches[2].program, kPowerShell);
  EXPECT_EQ(launches[2].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                        prompt_script_with("Q29uZmVybWE=")}));
  EXPECT_TRUE(launches[2].waited);
}

TEST_F(WindowsIntegrationsTest, NotificationStartsTheToastAndIgnoresFailures) {
  // The toast is only started, not waited for, and a start error is ignored: the command still
  // answers ok. The & in the title is escaped before encoding.
  launcher->start_result = Error{"The system cannot find the file specified. (Windows error 2)"};
  EXPECT_TRUE(send_native_notification(*integrations, "Tom & Jerry", "ciao").ok());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, kPowerShell);
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                                        toast_script_with("VG9tICZhbXA7IEplcnJ5", "Y2lhbw==")}));
  EXPECT_FALSE(launches[0].waited);
}

TEST_F(WindowsIntegrationsTest, LinksGoToRundll32FromTheSystemFolder) {
  // The URL is trimmed and passed as one argument to rundll32 from the system folder with the
  // protocol handler entry, keeping its inner quotes. It is started without waiting.
  EXPECT_TRUE(open_external_url(*integrations, "  https://velmora.test/a?b=\"c\" \n").ok());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, "C:\\Windows\\system32\\rundll32.exe");
  EXPECT_EQ(launches[0].args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", "https://velmora.test/a?b=\"c\""}));
  EXPECT_FALSE(launches[0].waited);

  // A start failure here, unlike for notifications, is answered with the launcher's error text
  // unchanged.
  launcher->start_result = Error{"Access is denied. (Windows error 5)"};
  EXPECT_EQ(open_external_url(*integrations, "https://velmora.test").error(), "Access is denied. (Windows error 5)");
}

}  // namespace
}  // namespace velmora
