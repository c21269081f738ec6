// Records through the PulseAudio capture layer from a PulseAudio server that the test starts
// itself on a private socket. Pipe sources fed in real time with a 440 Hz tone serve as
// microphones: 32-bit float mono at 48 kHz, 16-bit stereo at 44.1 kHz, and a 32-bit integer
// one that the recorder has no callback for; a null sink's monitor stands for a system without
// a microphone.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "voice/pulse_layer.h"
#include "voice/recorder_state.h"
#include "voice/tests/audio_bytes.h"
#include "voice/voice_commands.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::base64_decode;
using testing::dominant_frequency;
using testing::pcm_samples;
using testing::u32_at;

constexpr double kTone = 440.0;

fs::path g_dir;
pid_t g_server = -1;

pid_t spawn(const std::vector<std::string>& args, const fs::path& output = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args, g_dir / "tools.log");
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool socket_answers(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Writes a 440 Hz tone at half scale into a pipe source at the pace of a real microphone,
// from a thread of its own, until it is destroyed. While nobody records, the server leaves the
// pipe full and the tone is dropped, as a microphone's sound is.
class ToneFeeder {
 public:
  enum class Format { F32Mono, S16Stereo };

  ToneFeeder(const fs::path& fifo, Format format, std::uint32_t rate)
      : format_(format), rate_(rate), fd_(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) {
    EXPECT_GE(fd_, 0) << fifo;
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ToneFeeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  ToneFeeder(const ToneFeeder&) = delete;
  ToneFeeder& operator=(const ToneFeeder&) = delete;

 private:
  void run() {
    const auto begin = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    std::vector<std::uint8_t> bytes;
    while (!stop_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const auto due = static_cast<std::uint64_t>(elapsed * rate_);
      bytes.clear();
      for (; written < due; ++written) {
        const double v = 0.5 * std::sin(2 * M_PI * kTone * static_cast<double>(written) / rate_);
        if (format_ == Format::F32Mono) {
          const float f = static_cast<float>(v);
          const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
          bytes.insert(bytes.end(), p, p + sizeof f);
        } else {
          const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767));
          for (int channel = 0; channel < 2; ++channel) {
            bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
            bytes.push_back(static_cast<std::uint8_t>(s >> 8));
          }
        }
      }
      // Pieces of at most PIPE_BUF bytes go in whole or not at all, so frames stay aligned.
      constexpr std::size_t kPiece = 4096;
      for (std::size_t off = 0; off < bytes.size(); off += kPiece) {
        const std::size_t len = std::min(kPiece, bytes.size() - off);
        if (write(fd_, bytes.data() + off, len) < 0) break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  Format format_;
  std::uint32_t rate_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PulseRecorder : public ::testing::Test {
 protected:
  static std::string pipe_source(const std::string& name, const char* format, int channels,
                                 int rate) {
    return "load-module module-pipe-source source_name=" + name +
           " file=" + (g_dir / (name + ".fifo")).string() + " format=" + format +
           " channels=" + std::to_string(channels) + " rate=" + std::to_string(rate) + "\n";
  }

  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-pulse-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    g_dir = tmpl;
    const fs::path socket = g_dir / "native";
    std::ofstream(g_dir / "server.pa")
        << "load-module module-native-protocol-unix socket=" << socket.string()
        << " auth-anonymous=1\n"
        << pipe_source("mic", "float32le", 1, 48000) << pipe_source("line", "s16le", 2, 44100)
        << pipe_source("wide", "s32le", 1, 48000)
        << "load-module module-null-sink sink_name=speakers\n"
        << "set-default-source mic\n";
    setenv("HOME", g_dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", g_dir.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (g_dir / "runtime").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    g_server = spawn({"pulseaudio", "--daemonize=no", "--system=false", "-n", "-F",
                      (g_dir / "server.pa").string(), "--exit-idle-time=-1", "--disallow-exit",
                      "--use-pid-file=no", "--log-target=stderr"},
                     g_dir / "server.log");
    ASSERT_GT(g_server, 0) << "pulseaudio could not be started";
    for (int i = 0; i < 200 && !socket_answers(socket); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(socket_answers(socket)) << "pulseaudio did not come up; see its log";
  }

  static void TearDownTestSuite() {
    if (g_server > 0) {
      kill(g_server, SIGTERM);
      waitpid(g_server, nullptr, 0);
    }
    const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (suite && suite->Failed()) {
      std::ifstream log(g_dir / "server.log");
      std::cerr << "pulseaudio log:\n" << log.rdbuf();
    }
    std::error_code ignored;
    fs::remove_all(g_dir, ignored);
  }

  RecorderCells cells;
  AudioRecorderState rec = audio_recorder_state(cells);

  void use_source(const std::string& name) {
    ASSERT_EQ(run({"pactl", "set-default-source", name}), 0);
  }

  // Starts capture and waits for the first samples.
  void start_and_wait_for_audio(std::uint32_t capture_rate) {
    auto started = voice_record_start(rec);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(rec.sample_rate->load(), capture_rate);
    for (int i = 0; i < 250 && rec.samples->lock()->empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(rec.samples->lock()->empty()) << "no audio arrived within 5 s";
  }

  // Records about two seconds on the living stream and checks the answered WAV; returns its
  // samples.
  std::vector<std::int16_t> record_two_seconds(std::uint32_t capture_rate) {
    start_and_wait_for_audio(capture_rate);
    // A start while the stream lives begins a fresh recording on it.
    auto started = voice_record_start(rec);
    EXPECT_TRUE(started.ok());
    EXPECT_EQ(voice_record_level(rec).value(), "0.15");
    std::uint32_t loudest = 0;
    for (int i = 0; i < 17; ++i) {
      std::this_thread::sleep_for(120ms);
      const auto level = json::parse(voice_record_level(rec).value()).get<float>();
      loudest = std::max(loudest, static_cast<std::uint32_t>(std::lround(level * 1000)));
    }
    std::this_thread::sleep_for(2050ms - 17 * 120ms);
    EXPECT_GT(loudest, 120u) << "the tone never moved the meter";

    auto stopped = voice_record_stop(rec);
    EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error());
    if (!stopped.ok()) return {};
    const json answer = json::parse(stopped.value());
    EXPECT_EQ(answer["duration_sec"], 2);
    EXPECT_EQ(answer["waveform"].size(), 36u);
    for (const auto& bar : answer["waveform"]) {
      EXPECT_GE(bar.get<float>(), 0.12f);
      EXPECT_LE(bar.get<float>(), 1.0f);
    }
    const auto wav = base64_decode(answer["wav_base64"].get<std::string>());
    EXPECT_GE(wav.size(), 44u);
    if (wav.size() < 44) return {};
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
    EXPECT_EQ(u32_at(wav, 24), 12000u);
    EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
    const auto samples = pcm_samples(wav, 44);
    // Two seconds at 12 kHz, less the time the stream takes to start delivering.
    EXPECT_GT(samples.size(), 12000u * 17 / 10);
    EXPECT_LT(samples.size(), 12000u * 23 / 10);
    return samples;
  }
};

TEST_F(PulseRecorder, FloatMonoSourceRecordsTheToneAndClosesAfterLingering) {
  use_source("mic");
  ToneFeeder feeder(g_dir / "mic.fifo", ToneFeeder::Format::F32Mono, 48000);
  const auto samples = record_two_seconds(48000);
  EXPECT_NEAR(dominant_frequency(samples, 12000), kTone, 2.0);
  EXPECT_TRUE(rec.capture_running->load());  // lingering

  // The stream closes by itself six seconds after the stop.
  for (int i = 0; i < 120 && rec.capture_running->load(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rec.capture_running->load());
  EXPECT_FALSE(rec.recording->load());
}

TEST_F(PulseRecorder, StereoSixteenBitSourceAt44kResamplesTheTone) {
  use_source("line");
  ToneFeeder feeder(g_dir / "line.fifo", ToneFeeder::Format::S16Stereo, 44100);
  const auto samples = record_two_seconds(44100);
  EXPECT_NEAR(dominant_frequency(samples, 12000), kTone, 2.0);

  // Call chunks: 8 kHz PCM every 240 ms, carrying what arrived since the previous pull.
  ASSERT_TRUE(voice_record_start(rec).ok());
  EXPECT_EQ(voice_call_pull_chunk(rec).value(), R"({"pcm_base64":"","rms_level":0.15})");
  std::vector<std::int16_t> call;
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(240ms);
    const json chunk = json::parse(voice_call_pull_chunk(rec).value());
    const auto bytes = base64_decode(chunk["pcm_base64"].get<std::string>());
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_GT(bytes.size(), 2u * 1000) << "pull " << i;
    EXPECT_LT(bytes.size(), 2u * 3000) << "pull " << i;
    EXPECT_GE(chunk["rms_level"].get<float>(), 0.12f);
    EXPECT_LE(chunk["rms_level"].get<float>(), 1.0f);
    const auto pcm = pcm_samples(bytes, 0);
    call.insert(call.end(), pcm.begin(), pcm.end());
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_NEAR(call.size() / elapsed, 8000.0, 800.0);
  EXPECT_NEAR(dominant_frequency(call, 8000), kTone, 2.0);
  EXPECT_EQ(voice_record_cancel(rec).value(), "null");
}

TEST_F(PulseRecorder, ADataCallbackThatThrowsLosesItsBlockAndDeliveryGoesOn) {
  use_source("mic");
  ToneFeeder feeder(g_dir / "mic.fifo", ToneFeeder::Format::F32Mono, 48000);
  const auto layer = make_pulse_capture_layer();
  auto device = layer->default_input_device();
  ASSERT_TRUE(device);
  std::atomic<int> calls{0};
  auto stream = layer->build_input_stream(*device, StreamConfig{1, 48000},
                                          InputDataF32([&calls](std::span<float>) {
                                            if (++calls == 1) throw std::bad_alloc();
                                          }),
                                          [](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE(layer->stream_play(*stream.value()).ok());
  for (int i = 0; i < 250 && calls < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(calls.load(), 3);
  layer->close_input_stream(std::move(stream).value());
  layer->release_audio_device(std::move(device));
}

TEST_F(PulseRecorder, UnsupportedSampleFormatEndsCaptureAndStopFindsNothing) {
  use_source("wide");
  ASSERT_EQ(voice_record_start(rec).value(), "null");
  for (int i = 0; i < 100 && rec.capture_running->load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(rec.capture_running->load());
  EXPECT_FALSE(rec.recording->load());
  EXPECT_EQ(voice_record_stop(rec).error(), "Nessun campione audio registrato dal microfono.");
}

TEST_F(PulseRecorder, AMonitorAsDefaultSourceIsNoMicrophone) {
  use_source("speakers.monitor");
  auto started = voice_record_start(rec);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Nessun microfono rilevato sul sistema.");
  EXPECT_FALSE(rec.capture_running->load());
}

TEST_F(PulseRecorder, NoServerMeansNoMicrophone) {
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (g_dir / "nobody-here").string()).c_str(), 1);
  auto started = voice_record_start(rec);
  setenv("PULSE_SERVER", server.c_str(), 1);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Nessun microfono rilevato sul sistema.");
  EXPECT_FALSE(rec.capture_running->load());
  EXPECT_FALSE(rec.recording->load());
}

}  // namespace
}  // namespace velmora
