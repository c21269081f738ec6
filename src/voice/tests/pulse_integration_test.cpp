// Records through the PulseAudio capture layer from a PulseAudio server that the test starts
// itself on a private socket. Pipe sources fed in real time with a 440 Hz tone serve as
// microphones: 32-bit float mono at 48 kHz, 16-bit stereo at 44.1 kHz, 16-bit mono at 8 kHz,
// and a 32-bit integer one that the recorder has no callback for; a null sink's monitor stands
// for a system without a microphone, and a stand-in server that stops answering for a hung one.
//
// The machine may be busy: what a recording or a call chunk holds is bounded by the time this
// test measured around it, never by a fixed window, and the rate shows in the tone's pitch.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "util/test_wait.h"
#include "voice/pulse_layer.h"
#include "voice/recorder_state.h"
#include "voice/tests/audio_bytes.h"
#include "voice/tests/freed_memory_probe.h"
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
using testing::wait_until;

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

// Writes a 440 Hz tone at half scale (or one constant sample value) into a pipe source at the
// pace of a real microphone, from a thread of its own, until it is destroyed. While nobody
// records, the server leaves the pipe full and the sound is dropped, as a microphone's is.
class ToneFeeder {
 public:
  enum class Format { F32Mono, S16Stereo, S16Mono };

  ToneFeeder(const fs::path& fifo, Format format, std::uint32_t rate,
             std::optional<std::int16_t> constant = std::nullopt)
      : format_(format),
        rate_(rate),
        constant_(constant),
        fd_(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) {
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

  // The most sound that can wait in the pipe, in seconds: a recording may begin with up to
  // this much that was written before it started.
  double pipe_seconds() const {
    const int bytes = fcntl(fd_, F_GETPIPE_SZ);
    return static_cast<double>(bytes) / static_cast<double>(frame_bytes()) / rate_;
  }

 private:
  std::size_t frame_bytes() const {
    switch (format_) {
      case Format::F32Mono:
        return 4;
      case Format::S16Stereo:
        return 4;
      default:
        return 2;
    }
  }

  void run() {
    const auto begin = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    // Pieces of at most PIPE_BUF bytes go in whole or not at all, so frames stay aligned; the
    // piece never grows, so no freed memory holds what it carried.
    constexpr std::size_t kPiece = 4096;
    std::vector<std::uint8_t> piece;
    piece.reserve(kPiece);
    const auto put16 = [&piece](std::int16_t v) {
      const auto u = static_cast<std::uint16_t>(v);
      piece.push_back(static_cast<std::uint8_t>(u & 0xff));
      piece.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    const auto flush = [&] {
      if (!piece.empty()) (void)!write(fd_, piece.data(), piece.size());
      piece.clear();
    };
    while (!stop_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const auto due = static_cast<std::uint64_t>(elapsed * rate_);
      for (; written < due; ++written) {
        const double v = 0.5 * std::sin(2 * M_PI * kTone * static_cast<double>(written) / rate_);
        const auto s16 = constant_ ? *constant_ : static_cast<std::int16_t>(v * 32767);
        switch (format_) {
          case Format::F32Mono: {
            const float f = static_cast<float>(v);
            const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
            piece.insert(piece.end(), p, p + sizeof f);
            break;
          }
          case Format::S16Stereo:
            put16(s16);
            put16(s16);
            break;
          case Format::S16Mono:
            put16(s16);
            break;
        }
        if (piece.size() == kPiece) flush();
      }
      flush();
      std::this_thread::sleep_for(5ms);
    }
  }

  Format format_;
  std::uint32_t rate_;
  std::optional<std::int16_t> constant_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using SteadyClock = std::chrono::steady_clock;

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A stand-in for a sound server that stops answering: it accepts on its own socket and hands
// the first `answered` requests of each client to the real server (and the server's replies
// back), then keeps the connection open and passes nothing more. With 0 it never answers at all.
// It never closes a connection itself while it lives, so every connection that ends meanwhile
// was ended by its client.
class StallingServer {
 public:
  StallingServer(fs::path socket, fs::path upstream, int answered)
      : socket_(std::move(socket)), upstream_(std::move(upstream)), answered_(answered) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = address(socket_);
    EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : open_) close(fd);
    close(listener_);
    fs::remove(socket_);
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  // Connections accepted, and how many of them their client has closed since.
  int accepted() const { return accepted_.load(); }
  int hung_up() const { return hung_up_.load(); }

 private:
  static sockaddr_un address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return addr;
  }

  struct Client {
    int fd = -1;
    int upstream = -1;
    std::vector<std::uint8_t> pending;  // bytes of the client's request being read
    int forwarded = 0;
    bool gone = false;  // the client closed its end
  };

  // A request of the native protocol is a 20-byte descriptor whose first field (big-endian)
  // is the length of the payload that follows.
  static std::size_t frame_size(const std::vector<std::uint8_t>& b) {
    if (b.size() < 20) return 0;
    return 20 + (static_cast<std::size_t>(b[0]) << 24 | static_cast<std::size_t>(b[1]) << 16 |
                 static_cast<std::size_t>(b[2]) << 8 | b[3]);
  }

  void from_client(Client& c) {
    std::uint8_t buffer[4096];
    const ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n == 0) {
      c.gone = true;
      ++hung_up_;
    }
    if (n <= 0) return;
    c.pending.insert(c.pending.end(), buffer, buffer + n);
    for (std::size_t size; (size = frame_size(c.pending)) != 0 && c.pending.size() >= size;) {
      if (c.forwarded < answered_ && c.upstream >= 0) {
        (void)!write(c.upstream, c.pending.data(), size);
        ++c.forwarded;
      }
      c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }

  void serve() {
    std::vector<Client> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Client& c : clients) {
        // A negative descriptor is not polled: a client gone is looked at no more.
        fds.push_back({c.gone ? -1 : c.fd, POLLIN, 0});
        fds.push_back({c.gone ? -1 : c.upstream, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP)) from_client(c);
        if (c.upstream >= 0 && (fds[2 + 2 * i].revents & POLLIN)) {
          std::uint8_t buffer[4096];
          const ssize_t n = read(c.upstream, buffer, sizeof buffer);
          if (n > 0) (void)!write(c.fd, buffer, static_cast<std::size_t>(n));
        }
      }
      if (fds[0].revents & POLLIN) {
        Client c;
        c.fd = accept(listener_, nullptr, nullptr);
        open_.push_back(c.fd);
        if (answered_ > 0) {
          c.upstream = ::socket(AF_UNIX, SOCK_STREAM, 0);
          const sockaddr_un addr = address(upstream_);
          connect(c.upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
          open_.push_back(c.upstream);
        }
        clients.push_back(std::move(c));
        ++accepted_;
      }
    }
  }

  fs::path socket_;
  fs::path upstream_;
  int answered_;
  int listener_ = -1;
  std::vector<int> open_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> hung_up_{0};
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

  static fs::path server_socket() { return g_dir / "native"; }

  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-pulse-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    g_dir = tmpl;
    const fs::path socket = server_socket();
    std::ofstream(g_dir / "server.pa")
        << "load-module module-native-protocol-unix socket=" << socket.string()
        << " auth-anonymous=1\n"
        << pipe_source("mic", "float32le", 1, 48000) << pipe_source("line", "s16le", 2, 44100)
        << pipe_source("phone", "s16le", 1, 8000) << pipe_source("wide", "s32le", 1, 48000)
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
    bool ended = false;
    wait_until([&] { return socket_answers(socket) || (ended = waitpid(g_server, nullptr, WNOHANG) == g_server); },
               "pulseaudio's socket", 20ms);
    if (ended) g_server = -1;
    ASSERT_FALSE(ended) << "pulseaudio ended before it answered; see its log";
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
    wait_until([&] { return !rec.samples->lock()->empty(); }, "the first samples", 20ms);
  }

  struct Recorded {
    std::vector<std::int16_t> samples;
    SteadyClock::time_point stop_began;
  };

  // Records about two seconds on the living stream and checks the answered WAV against the
  // time this test measured around it; returns its samples. A wrong rate shows in the pitch of
  // the tone and, when samples are too many, in their count.
  Recorded record_two_seconds(const ToneFeeder& feeder, std::uint32_t capture_rate) {
    start_and_wait_for_audio(capture_rate);
    // A start while the stream lives begins a fresh recording on it.
    const auto before_start = SteadyClock::now();
    auto started = voice_record_start(rec);
    const auto after_start = SteadyClock::now();
    EXPECT_TRUE(started.ok());
    // The start's own level, unless the living stream's next block landed before this read (a
    // slow machine): the block sets the level just before it adds its samples.
    if (const std::string level = voice_record_level(rec).value(); level != "0.15") {
      wait_until([&] { return !rec.samples->lock()->empty(); }, "the block that moved the level", 20ms);
    }
    std::uint32_t loudest = 0;
    while (SteadyClock::now() - after_start < 2050ms) {
      std::this_thread::sleep_for(120ms);
      const auto level = json::parse(voice_record_level(rec).value()).get<float>();
      loudest = std::max(loudest, static_cast<std::uint32_t>(std::lround(level * 1000)));
    }
    EXPECT_GT(loudest, 120u) << "the tone never moved the meter";

    const auto before_stop = SteadyClock::now();
    auto stopped = voice_record_stop(rec);
    const auto after_stop = SteadyClock::now();
    EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error());
    if (!stopped.ok()) return {};
    const json answer = json::parse(stopped.value());
    // Whole seconds between the start and the stop, as this test saw them.
    const auto shortest = std::max(1.0, std::floor(seconds(before_stop - after_start)));
    const auto longest = std::max(1.0, std::floor(seconds(after_stop - before_start)));
    EXPECT_GE(answer["duration_sec"].get<double>(), shortest);
    EXPECT_LE(answer["duration_sec"].get<double>(), longest);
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
    // At most what 12 kHz gives over the measured time of the recording, plus what may have
    // waited in the pipe when it started, plus one block.
    const double most = 12000 * (seconds(after_stop - before_start) + feeder.pipe_seconds() + 0.05);
    EXPECT_LE(samples.size(), most);
    // Enough of the tone to tell its pitch.
    EXPECT_GE(samples.size(), 12000u / 4);
    return {samples, before_stop};
  }

  // Call chunks: 8 kHz PCM every 240 ms, carrying what arrived since the previous pull, each
  // bounded by the time measured since the pull before it; at least five pulls, and more until
  // enough of the tone to tell its pitch has come (a busy machine may deliver it later).
  void pull_call_chunks(const ToneFeeder& feeder) {
    ASSERT_TRUE(voice_record_start(rec).ok());
    auto previous = SteadyClock::now();
    // Nothing yet, at the start's own level, unless the living stream's next block came before
    // this pull (a busy machine): then it carries the tone's level.
    const std::string opening = voice_call_pull_chunk(rec).value();
    if (opening != R"({"pcm_base64":"","rms_level":0.15})") {
      EXPECT_GE(json::parse(opening)["rms_level"].get<float>(), 0.12f) << opening;
    }
    const auto first = previous;
    std::vector<std::int16_t> call;
    for (int i = 0; i < 5 || call.size() < 8000u / 4; ++i) {
      std::this_thread::sleep_for(240ms);
      const json chunk = json::parse(voice_call_pull_chunk(rec).value());
      const auto now = SteadyClock::now();
      const auto bytes = base64_decode(chunk["pcm_base64"].get<std::string>());
      EXPECT_EQ(bytes.size() % 2, 0u);
      EXPECT_LE(bytes.size() / 2, 8000 * (seconds(now - previous) + feeder.pipe_seconds() + 0.05))
          << "pull " << i;
      EXPECT_GE(chunk["rms_level"].get<float>(), 0.12f);
      EXPECT_LE(chunk["rms_level"].get<float>(), 1.0f);
      const auto pcm = pcm_samples(bytes, 0);
      call.insert(call.end(), pcm.begin(), pcm.end());
      previous = now;
    }
    EXPECT_LE(call.size(), 8000 * (seconds(previous - first) + feeder.pipe_seconds() + 0.05));
    EXPECT_GE(call.size(), 8000u / 4);
    EXPECT_NEAR(dominant_frequency(call, 8000), kTone, 2.0);
    EXPECT_EQ(voice_record_cancel(rec).value(), "null");
  }
};

TEST_F(PulseRecorder, FloatMonoSourceRecordsTheToneAndClosesAfterLingering) {
  use_source("mic");
  ToneFeeder feeder(g_dir / "mic.fifo", ToneFeeder::Format::F32Mono, 48000);
  const Recorded recorded = record_two_seconds(feeder, 48000);
  EXPECT_NEAR(dominant_frequency(recorded.samples, 12000), kTone, 2.0);
  // Lingering, unless this test itself was held up past the six seconds.
  const bool lingering = rec.capture_running->load();
  EXPECT_TRUE(lingering || SteadyClock::now() - recorded.stop_began >= 6s);

  // The stream closes by itself six seconds after the stop.
  wait_until([&] { return !rec.capture_running->load(); }, "the lingering stream's end", 100ms);
  EXPECT_FALSE(rec.recording->load());
  EXPECT_GE(SteadyClock::now() - recorded.stop_began, 6s);
}

TEST_F(PulseRecorder, StereoSixteenBitSourceAt44kResamplesTheTone) {
  use_source("line");
  ToneFeeder feeder(g_dir / "line.fifo", ToneFeeder::Format::S16Stereo, 44100);
  EXPECT_NEAR(dominant_frequency(record_two_seconds(feeder, 44100).samples, 12000), kTone, 2.0);
  pull_call_chunks(feeder);
}

// A microphone at 8 kHz: its recording is raised to the 12 kHz that the WAV header states.
TEST_F(PulseRecorder, EightKilohertzSourceIsRaisedToTheStatedRate) {
  use_source("phone");
  ToneFeeder feeder(g_dir / "phone.fifo", ToneFeeder::Format::S16Mono, 8000);
  EXPECT_NEAR(dominant_frequency(record_two_seconds(feeder, 8000).samples, 12000), kTone, 2.0);
  pull_call_chunks(feeder);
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
  wait_until([&] { return calls >= 3; }, "three blocks", 20ms);
  layer->close_input_stream(std::move(stream).value());
  layer->release_audio_device(std::move(device));
}

// What the capture layer copies out of the server's buffer is wiped before it is freed, and so
// is everything after it on the way to the answer.
TEST_F(PulseRecorder, NoFreedBufferHoldsCapturedSamples) {
  constexpr std::int16_t kMark = -12345;
  use_source("phone");
  ToneFeeder feeder(g_dir / "phone.fifo", ToneFeeder::Format::S16Mono, 8000, kMark);
  std::uint8_t as_i16[4];
  std::memcpy(as_i16, &kMark, 2);
  std::memcpy(as_i16 + 2, &kMark, 2);
  const float mark = static_cast<float>(kMark) / 32768.0f;
  std::uint8_t as_float[8];
  std::memcpy(as_float, &mark, 4);
  std::memcpy(as_float + 4, &mark, 4);
  const std::span<const std::uint8_t> patterns[] = {as_i16, as_float};

  start_and_wait_for_audio(8000);
  testing::arm_freed_memory_probe(patterns);
  // Blocks pass through the layer while the probe watches, before each command that takes them.
  const auto block_arrives = [&] {
    const std::size_t before = rec.samples->lock()->size();
    wait_until([&] { return rec.samples->lock()->size() > before; }, "a block captured under the probe", 20ms);
  };
  block_arrives();
  EXPECT_TRUE(voice_call_pull_chunk(rec).ok());
  block_arrives();
  EXPECT_TRUE(voice_record_stop(rec).ok());
  const testing::ProbeFindings found = testing::disarm_freed_memory_probe();
  EXPECT_EQ(found.blocks, 0u) << "freed blocks still holding samples; the largest of "
                              << found.largest << " bytes";
}

TEST_F(PulseRecorder, UnsupportedSampleFormatEndsCaptureAndStopFindsNothing) {
  use_source("wide");
  ASSERT_EQ(voice_record_start(rec).value(), "null");
  wait_until([&] { return !rec.capture_running->load(); }, "the capture's end", 20ms);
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

// Runs `body` with PULSE_SERVER naming another socket. The client shares no memory with that
// server, whose stand-in below passes no file descriptors on.
template <class Body>
void with_server(const fs::path& socket, Body body) {
  const std::string server = std::getenv("PULSE_SERVER");
  const fs::path config = g_dir / "client-without-shm.conf";
  std::ofstream(config) << "enable-shm = no\n";
  setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", config.c_str(), 1);
  body();
  setenv("PULSE_SERVER", server.c_str(), 1);
  unsetenv("PULSE_CLIENTCONFIG");
}

TEST_F(PulseRecorder, NoServerMeansNoMicrophone) {
  Result<JsonText> started = JsonText();
  with_server(g_dir / "nobody-here", [&] { started = voice_record_start(rec); });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "Nessun microfono rilevato sul sistema.");
  EXPECT_FALSE(rec.capture_running->load());
  EXPECT_FALSE(rec.recording->load());
}

// A server that accepts and never answers, or stops answering in the middle of the protocol,
// holds a start no longer than the configured time-out: opening the device answers that there
// is no microphone; once the start has answered, the recorder thread gives up building or
// starting its stream in the same time and ends. The stand-in never closes a connection, so
// the start ends by its own time-out alone: the client hangs up on it. The configured time-out
// is longer than the layer's default, so a start that fell back on the default would end
// before it: the time this test measured is bounded below only, which no busy machine breaks.
TEST_F(PulseRecorder, AServerThatStopsAnsweringHoldsAStartNoLongerThanTheTimeOut) {
  use_source("mic");
  constexpr auto kTimeout = kPulseAnswerTimeout + 1000ms;
  const VoiceRuntime runtime{make_pulse_capture_layer(kTimeout), std::make_shared<SystemRecorderClock>()};
  const struct {
    const char* name;
    int answered;  // requests the server answers before it stops
    bool start_answers_no_microphone;
  } cases[] = {
      {"accepts and never answers", 0, true},
      {"stops after the authentication", 1, true},
      {"stops once connected", 2, true},
      {"stops after naming the default source", 3, true},
      {"stops before the stream is created", 5, false},
      {"stops before the stream plays", 6, false},
  };
  for (const auto& c : cases) {
    StallingServer stalling(g_dir / "stalling", server_socket(), c.answered);
    RecorderCells fresh;
    AudioRecorderState state = audio_recorder_state(fresh);
    Result<JsonText> started = JsonText();
    SteadyClock::duration took{};
    with_server(g_dir / "stalling", [&] {
      const auto begin = SteadyClock::now();
      started = voice_record_start(state, runtime);
      if (started.ok()) wait_until([&] { return !state.capture_running->load(); }, "the recorder thread's end");
      took = SteadyClock::now() - begin;
    });
    if (c.start_answers_no_microphone) {
      ASSERT_FALSE(started.ok()) << c.name;
      EXPECT_EQ(started.error(), "Nessun microfono rilevato sul sistema.") << c.name;
    } else {
      EXPECT_TRUE(started.ok()) << c.name;
      EXPECT_EQ(voice_record_stop(state, runtime).error(), kNoSamplesText) << c.name;
    }
    EXPECT_FALSE(state.capture_running->load()) << c.name;
    EXPECT_FALSE(state.recording->load()) << c.name;
    EXPECT_GE(took, kTimeout) << c.name << ": " << seconds(took) << " s";
    // Every connection the start opened was closed by the client that gave up.
    wait_until([&] { return stalling.hung_up() == stalling.accepted(); }, "the client to hang up");
    EXPECT_GE(stalling.accepted(), 1) << c.name;
  }
}

}  // namespace
}  // namespace velmora
