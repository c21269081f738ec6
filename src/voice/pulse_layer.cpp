#include "voice/pulse_layer.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voice/recorder.h"

namespace velmora {

namespace {

constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;
// Capture blocks of about 10 ms, as a shared-mode microphone delivers them.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// One client connection with its own main-loop thread. Destroying it disconnects and waits
// for that thread to end; it is never destroyed on the loop thread itself.
class PulseConnection {
 public:
  PulseConnection() = default;
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects to the default server without spawning one; false when none answers in time.
  bool connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velmora");
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseConnection::signal_loop, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;

    Lock lock(*this);
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeoutUsec,
                                                 &PulseConnection::on_timeout, this);
    bool ready = false;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || timed_out_) break;
      pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return ready;
  }

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Waits, with the loop locked, until the operation has finished or was cancelled.
  void finish(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

  static void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->timed_out_ = true;
    c->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool timed_out_ = false;
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<PulseConnection> c, std::string source)
      : connection(std::move(c)), source_name(std::move(source)) {}
  std::shared_ptr<PulseConnection> connection;
  std::string source_name;
  pa_channel_map channel_map{};
  bool has_channel_map = false;
};

SampleFormat to_sample_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::F32;
    default:
      return SampleFormat::Other;
  }
}

pa_sample_format_t to_pulse_format(const InputDataCallback& data) {
  switch (data.index()) {
    case 0:
      return PA_SAMPLE_S16LE;
    case 2:
      return PA_SAMPLE_FLOAT32LE;
    default:
      return PA_SAMPLE_INVALID;  // PulseAudio has no unsigned 16-bit format
  }
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> c, InputDataCallback d, InputErrorCallback e)
      : connection(std::move(c)), data(std::move(d)), error(std::move(e)) {}

  std::shared_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  InputDataCallback data;
  InputErrorCallback error;
  bool ready = false;

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (self->ready && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      try {
        self->error(self->connection->error_text());
      } catch (...) {
      }
    }
    self->connection->signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      if (bytes) self->deliver_contained(bytes, size);  // a hole (null with a size) is skipped
      pa_stream_drop(s);
    }
  }

  // An exception cannot pass through the client library's C frames: a callback that fails
  // (a failed allocation) loses its block, and the lock it held stays marked as poisoned.
  void deliver_contained(const void* bytes, std::size_t size) noexcept {
    try {
      deliver(bytes, size);
    } catch (...) {
    }
  }

  void deliver(const void* bytes, std::size_t size) {
    switch (data.index()) {
      case 0:
        deliver_as<std::int16_t>(std::get<0>(data), bytes, size);
        break;
      case 1:
        deliver_as<std::uint16_t>(std::get<1>(data), bytes, size);
        break;
      default:
        deliver_as<float>(std::get<2>(data), bytes, size);
        break;
    }
  }

  // The peeked fragment belongs to the server's buffer: hand the callback an aligned copy,
  // zero-filled once the callback is done with it.
  template <class Sample, class Callback>
  static void deliver_as(const Callback& callback, const void* bytes, std::size_t size) {
    std::vector<Sample> block(size / sizeof(Sample));
    if (block.empty()) return;
    ZeroOnExit wipe(block);
    std::memcpy(block.data(), bytes, block.size() * sizeof(Sample));
    callback(std::span<Sample>(block));
  }
};

// What the server says of one source; nothing when it does not know the name.
struct SourceFacts {
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool is_monitor = false;
};

std::optional<SourceFacts> lookup_source(PulseConnection& connection, const std::string& name) {
  struct Query {
    PulseConnection* connection;
    std::optional<SourceFacts> facts;
  } query{&connection, std::nullopt};
  PulseConnection::Lock lock(connection);
  connection.finish(pa_context_get_source_info_by_name(
      connection.context(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int, void* q) {
        auto* query = static_cast<Query*>(q);
        if (info) {
          query->facts = SourceFacts{info->sample_spec, info->channel_map,
                                     info->monitor_of_sink != PA_INVALID_INDEX};
        }
        query->connection->signal();
      },
      &query));
  return query.facts;
}

class PulseCaptureLayer final : public AudioCaptureLayer {
 public:
  std::unique_ptr<AudioDevice> default_input_device() override {
    auto connection = std::make_shared<PulseConnection>();
    if (!connection->connect()) return nullptr;
    std::string source;
    {
      PulseConnection::Lock lock(*connection);
      struct Query {
        PulseConnection* connection;
        std::string* source;
      } query{connection.get(), &source};
      connection->finish(pa_context_get_server_info(
          connection->context(),
          [](pa_context*, const pa_server_info* info, void* q) {
            auto* query = static_cast<Query*>(q);
            if (info && info->default_source_name) *query->source = info->default_source_name;
            query->connection->signal();
          },
          &query));
    }
    if (source.empty()) return nullptr;
    // A sink's monitor plays back what the computer outputs: it is no microphone, even when
    // the server names it as the default source for want of one.
    const std::optional<SourceFacts> facts = lookup_source(*connection, source);
    if (facts && facts->is_monitor) return nullptr;
    return std::make_unique<PulseDevice>(std::move(connection), std::move(source));
  }

  Result<InputConfig> default_input_config(AudioDevice& device) override {
    auto& pulse = static_cast<PulseDevice&>(device);
    const std::optional<SourceFacts> facts = lookup_source(*pulse.connection, pulse.source_name);
    if (!facts) {
      PulseConnection::Lock lock(*pulse.connection);
      return Error{pulse.connection->error_text()};
    }
    pulse.channel_map = facts->map;
    pulse.has_channel_map = true;
    return InputConfig{facts->spec.channels, facts->spec.rate, to_sample_format(facts->spec.format)};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(AudioDevice& device,
                                                          const StreamConfig& config,
                                                          InputDataCallback data,
                                                          InputErrorCallback error) override {
    auto& pulse = static_cast<PulseDevice&>(device);
    PulseConnection& connection = *pulse.connection;
    const pa_sample_spec spec{to_pulse_format(data), config.sample_rate,
                              static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return Error{pa_strerror(PA_ERR_INVALID)};
    const bool use_map = pulse.has_channel_map && pulse.channel_map.channels == spec.channels;

    auto stream = std::make_unique<PulseStream>(pulse.connection, std::move(data), std::move(error));
    PulseConnection::Lock lock(connection);
    stream->stream = pa_stream_new(connection.context(), "Velmora microfono", &spec,
                                   use_map ? &pulse.channel_map : nullptr);
    if (!stream->stream) return Error{connection.error_text()};
    pa_stream_set_state_callback(stream->stream, &PulseStream::on_state, stream.get());
    pa_stream_set_read_callback(stream->stream, &PulseStream::on_read, stream.get());

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream->stream, pulse.source_name.c_str(), &attr, flags) < 0) {
      std::string text = connection.error_text();
      detach(*stream);
      return Error{std::move(text)};
    }
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream->stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        std::string text = connection.error_text();
        detach(*stream);
        return Error{std::move(text)};
      }
      connection.wait();
    }
    stream->ready = true;
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  Status stream_play(InputStream& stream) override {
    auto& pulse = static_cast<PulseStream&>(stream);
    PulseConnection& connection = *pulse.connection;
    struct Outcome {
      PulseConnection* connection;
      int success = 0;
    } outcome{&connection};
    PulseConnection::Lock lock(connection);
    connection.finish(pa_stream_cork(
        pulse.stream, 0,
        [](pa_stream*, int success, void* o) {
          auto* outcome = static_cast<Outcome*>(o);
          outcome->success = success;
          outcome->connection->signal();
        },
        &outcome));
    if (!outcome.success) return Error{connection.error_text()};
    return ok_status();
  }

  void close_input_stream(std::unique_ptr<InputStream> stream) override {
    auto& pulse = static_cast<PulseStream&>(*stream);
    {
      PulseConnection::Lock lock(*pulse.connection);
      detach(pulse);
    }
    // The connection (and its loop thread) goes with its last holder, the device or this stream.
    stream.reset();
  }

  void release_audio_device(std::unique_ptr<AudioDevice> device) override { device.reset(); }

 private:
  // With the loop locked: no callback of the stream runs after this.
  static void detach(PulseStream& stream) {
    if (!stream.stream) return;
    pa_stream_set_read_callback(stream.stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream.stream, nullptr, nullptr);
    pa_stream_disconnect(stream.stream);
    pa_stream_unref(stream.stream);
    stream.stream = nullptr;
  }
};

}  // namespace

std::shared_ptr<AudioCaptureLayer> make_pulse_capture_layer() {
  return std::make_shared<PulseCaptureLayer>();
}

const VoiceRuntime& default_voice_runtime() {
  static const VoiceRuntime runtime{make_pulse_capture_layer(),
                                    std::make_shared<SystemRecorderClock>()};
  return runtime;
}

}  // namespace velmora
