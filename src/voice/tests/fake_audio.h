#pragma once
// A scripted capture layer and a hand-driven clock for the recorder's unit tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "voice/audio_layer.h"
#include "voice/recorder.h"

namespace velmora::testing {

class FakeAudioLayer final : public AudioCaptureLayer {
 public:
  // The script.
  bool has_device = true;
  bool device_throws = false;
  Result<InputConfig> config = InputConfig{2, 48000, SampleFormat::I16};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // The two errors above are thrown (as a failing allocation would) instead of returned.
  bool errors_thrown = false;
  // Runs on the recorder thread as it closes its stream, before the stream stops.
  std::function<void()> while_closing;

  // What happened.
  std::atomic<int> devices_opened{0};
  std::atomic<int> devices_released{0};
  std::atomic<int> streams_built{0};
  std::atomic<int> streams_closed{0};
  StreamConfig last_stream_config{};

  std::unique_ptr<AudioDevice> default_input_device() override {
    if (device_throws) throw std::bad_alloc();
    if (!has_device) return nullptr;
    ++devices_opened;
    return std::make_unique<AudioDevice>();
  }

  Result<InputConfig> default_input_config(AudioDevice&) override { return config; }

  Result<std::unique_ptr<InputStream>> build_input_stream(AudioDevice&, const StreamConfig& cfg,
                                                          InputDataCallback data,
                                                          InputErrorCallback error) override {
    if (build_error) return fail<std::unique_ptr<InputStream>>(*build_error);
    std::lock_guard<std::mutex> g(mutex_);
    ++streams_built;
    last_stream_config = cfg;
    data_ = std::move(data);
    error_ = std::move(error);
    return std::make_unique<InputStream>();
  }

  Status stream_play(InputStream&) override {
    if (play_error) return fail<Unit>(*play_error);
    std::lock_guard<std::mutex> g(mutex_);
    playing_ = true;
    return ok_status();
  }

  void close_input_stream(std::unique_ptr<InputStream>) override {
    if (while_closing) while_closing();
    std::lock_guard<std::mutex> g(mutex_);
    playing_ = false;
    data_.reset();
    error_ = nullptr;
    ++streams_closed;
  }

  void release_audio_device(std::unique_ptr<AudioDevice>) override { ++devices_released; }

  // Delivers one block as the capture thread would, and wipes it afterwards as the layer does
  // with its copy; false when no stream of that format plays.
  template <class Sample>
  bool deliver(std::vector<Sample> block) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!playing_ || !data_) return false;
    bool delivered = false;
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
      if (auto* f = std::get_if<InputDataI16>(&*data_)) (*f)(block), delivered = true;
    } else if constexpr (std::is_same_v<Sample, std::uint16_t>) {
      if (auto* f = std::get_if<InputDataU16>(&*data_)) (*f)(block), delivered = true;
    } else {
      if (auto* f = std::get_if<InputDataF32>(&*data_)) (*f)(block), delivered = true;
    }
    zero_fill_and_empty(block);
    return delivered;
  }

  bool report_error(const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!error_) return false;
    error_(text);
    return true;
  }

  bool playing() {
    std::lock_guard<std::mutex> g(mutex_);
    return playing_;
  }

 private:
  template <class T>
  Result<T> fail(const std::string& text) {
    if (errors_thrown) throw std::runtime_error(text);
    return Error{text};
  }

  std::mutex mutex_;
  bool playing_ = false;
  std::optional<InputDataCallback> data_;
  InputErrorCallback error_;
};

// Time moves only when the test advances it; sleepers wake when their time has come.
class ManualClock final : public RecorderClock {
 public:
  ManualClock() : now_(MonoClock::now()) {}

  MonoClock::time_point now() override {
    std::lock_guard<std::mutex> g(mutex_);
    return now_;
  }

  void sleep_for(MonoClock::duration d) override {
    std::unique_lock<std::mutex> l(mutex_);
    const auto wake = now_ + d;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(l, [&] { return now_ >= wake; });
  }

  std::uint64_t sleeps() {
    std::lock_guard<std::mutex> g(mutex_);
    return sleeps_;
  }

  void advance(MonoClock::duration d) {
    std::lock_guard<std::mutex> g(mutex_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits in real time, for as long as it takes, until a sleeper has gone to sleep more than
  // `count` times or `done` holds. `done` looks at what no notification here covers, hence the
  // look every 2 ms.
  template <class Done>
  void wait_for_sleep_after(std::uint64_t count, Done done) {
    std::unique_lock<std::mutex> l(mutex_);
    while (sleeps_ <= count && !done()) cv_.wait_for(l, std::chrono::milliseconds(2));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  MonoClock::time_point now_;
  std::uint64_t sleeps_ = 0;
};

}  // namespace velmora::testing
