// The five voice commands as the page reaches them: by name through the command channel,
// with the registered recorder state as `rec`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "shell/fake_backend.h"
#include "voice/recorder_state.h"
#include "voice/voice_commands.h"

namespace velmora {
namespace {

// Builds an app whose commands go through dispatch_command. The recorder state is managed only
// when one is given, so null leaves the commands without `rec`.
std::unique_ptr<FakeApp> make_app(std::shared_ptr<AudioRecorderState> rec) {
  AppBuilder builder = app_builder_new();
  if (rec) builder.manage_state(std::move(rec));
  builder.set_command_handler(dispatch_command);
  AppContext context;
  context.identifier = "com.example.voice";
  return std::make_unique<FakeApp>(std::move(builder), context);
}

TEST(VoiceRows, ServedWithTheRegisteredRecorderState) {
  RecorderCells cells;
  // The state is built from `cells`, so the test can reach the buffer, level and flags that the
  // commands use.
  auto rec = std::shared_ptr<AudioRecorderState>(new AudioRecorderState(audio_recorder_state(cells)));
  auto app = make_app(rec);

  const struct {
    const char* name;
    bool ok;
    std::string text;
  } cases[] = {
      {"voice_record_level", true, "0.15"},
      {"voice_call_pull_chunk", true, R"({"pcm_base64":"","rms_level":0.15})"},
      {"voice_record_cancel", true, "null"},
      {"voice_record_stop", false, "Nessun campione audio registrato dal microfono."},
  };
  // Order matters: stop runs after chunk and cancel have emptied the buffer, so it answers the
  // no-samples error. The argument is ignored by every command.
  for (const auto& c : cases) {
    auto answer = app->invoke(c.name, {{"ignored", 1}});
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->ok, c.ok) << c.name;
    EXPECT_EQ(answer->text, c.text) << c.name;
  }

  // The very cells the state was built from are the ones the commands work on.
  cells.samples->lock()->assign(4800, 0.25f);
  // 640 thousandths reads back as 0.64, since the stored level is divided by 1000.
  cells.level_milli->store(640);
  auto chunk = app->invoke("voice_call_pull_chunk");
  ASSERT_TRUE(chunk && chunk->ok);
  EXPECT_NE(chunk->text.find(R"("rms_level":0.64)"), std::string::npos) << chunk->text;
  // Pulling a chunk takes the samples out and wipes the shared buffer.
  EXPECT_TRUE(cells.samples->lock()->empty());

  // With no audio server to reach, start reports that there is no microphone.
  const char* previous = std::getenv("PULSE_SERVER");
  // The old value is copied, since the pointer from getenv may not survive setenv.
  const std::string saved = previous ? previous : "";
  // This socket sits under a directory that does not exist, so no audio server answers.
  const auto nobody = std::filesystem::temp_directory_path() / "velmora-no-such-server" / "native";
  setenv("PULSE_SERVER", ("unix:" + nobody.string()).c_str(), 1);
  auto start = app->invoke("voice_record_start");
  // The variable is restored before any assertion can end the test early.
  if (previous) setenv("PULSE_SERVER", saved.c_str(), 1);
  else unsetenv("PULSE_SERVER");
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->ok);
  EXPECT_EQ(start->text, "Nessun microfono rilevato sul sistema.");
  // The failed start gave back its claim, so a later start can open capture again.
  EXPECT_FALSE(cells.capture_running->load());
}

TEST(VoiceRows, WithoutTheStateNoBodyRuns) {
  auto app = make_app(nullptr);
  for (const char* name : {"voice_record_start", "voice_record_level", "voice_record_stop",
                           "voice_record_cancel", "voice_call_pull_chunk"}) {
    auto answer = app->invoke(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok) << name;
    // Each command must fail without running, with an error naming the missing `rec`.
    EXPECT_NE(answer->text.find("rec"), std::string::npos) << name << ": " << answer->text;
  }
}

}  // namespace
}  // namespace velmora
