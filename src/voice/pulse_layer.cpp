#include "voice/pulse_layer.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "voice/pulse_library.h"
#include "voice/recorder.h"

namespace velmora {

namespace {

// Capture blocks of about 10 ms, as a shared-mode microphone delivers them.
constexpr pa_usec_t kFragmentUsec = 10 * PA_USEC_PER_MSEC;

// One client connection with its own main-loop thread. Destroying it disconnects and waits
// for that thread to end; it is never destroyed on the loop thread itself.
//
// Every wait for the server runs against a deadline: `arm` sets it one time-out ahead, and a
// wait that reaches it gives up (an operation still running is cancelled), so a server that
// accepts and never answers, or stops in the middle, holds no caller longer than that.
class PulseConnection {
 public:
  explicit PulseConnection(pa_usec_t timeout) : timeout_(timeout) {}
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  ~PulseConnection() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (timer_) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects to the default server without spawning one, and arms the deadline that the
  // following steps of opening the device share; false when none answers in time.
  bool connect() {
    if (!libpulse_opened()) return false;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velmora");
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseConnection::signal_loop, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;

    Lock lock(*this);
    arm();
    return wait_until([this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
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

  // With the loop locked: the deadline is one time-out from now.
  void arm() {
    timed_out_ = false;
    const pa_usec_t at = pa_rtclock_now() + timeout_;
    if (timer_) {
      pa_context_rttime_restart(context_, timer_, at);
    } else {
      timer_ = pa_context_rttime_new(context_, at, &PulseConnection::on_timeout, this);
    }
  }

  // With the loop locked: no deadline until the next `arm`.
  void disarm() {
    timed_out_ = false;
    if (timer_) pa_threaded_mainloop_get_api(loop_)->time_free(timer_);
    timer_ = nullptr;
  }

  // With the loop locked: waits until `done` holds; false when the deadline came first.
  template <class Done>
  bool wait_until(Done done) {
    while (!done()) {
      if (timed_out_) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }

  // With the loop locked: waits until the operation has finished; false when the deadline came
  // first, and then the operation is cancelled.
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }
  bool timed_out() const { return timed_out_; }
  std::string error_text() const {
    return pa_strerror(timed_out_ ? PA_ERR_TIMEOUT : pa_context_errno(context_));
  }

  static void signal_loop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

 private:
  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<PulseConnection*>(self);
    c->timed_out_ = true;
    c->signal();
  }

  pa_usec_t timeout_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* timer_ = nullptr;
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

// What the server says of one source; nothing when it does not know the name or did not
// answer before the deadline.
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
  explicit PulseCaptureLayer(pa_usec_t timeout) : timeout_(timeout) {}

  // Connecting, the server's default source and the source's facts share one deadline, which
  // the device's configuration reads after them still runs against.
  std::unique_ptr<AudioDevice> default_input_device() override {
    auto connection = std::make_shared<PulseConnection>(timeout_);
    if (!connection->connect()) return nullptr;
    std::string source;
    {
      PulseConnection::Lock lock(*connection);
      struct Query {
        PulseConnection* connection;
        std::string* source;
      } query{connection.get(), &source};
      const bool answered = connection->finish(pa_context_get_server_info(
          connection->context(),
          [](pa_context*, const pa_server_info* info, void* q) {
            auto* query = static_cast<Query*>(q);
            if (info && info->default_source_name) *query->source = info->default_source_name;
            query->connection->signal();
          },
          &query));
      if (!answered) return nullptr;
    }
    if (source.empty()) return nullptr;
    // A sink's monitor plays back what the computer outputs: it is no microphone, even when
    // the server names it as the default source for want of one.
    const std::optional<SourceFacts> facts = lookup_source(*connection, source);
    if (facts && facts->is_monitor) return nullptr;
    {
      PulseConnection::Lock lock(*connection);
      if (connection->timed_out()) return nullptr;
    }
    return std::make_unique<PulseDevice>(std::move(connection), std::move(source));
  }

  Result<InputConfig> default_input_config(AudioDevice& device) override {
    auto& pulse = static_cast<PulseDevice&>(device);
    const std::optional<SourceFacts> facts = lookup_source(*pulse.connection, pulse.source_name);
    PulseConnection::Lock lock(*pulse.connection);
    if (!facts) return Error{pulse.connection->error_text()};
    pulse.connection->disarm();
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
    connection.arm();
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
    const bool settled = connection.wait_until([&stream] {
      const pa_stream_state_t state = pa_stream_get_state(stream->stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled || pa_stream_get_state(stream->stream) != PA_STREAM_READY) {
      std::string text = connection.error_text();
      detach(*stream);
      return Error{std::move(text)};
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
    connection.arm();
    connection.finish(pa_stream_cork(
        pulse.stream, 0,
        [](pa_stream*, int success, void* o) {
          auto* outcome = static_cast<Outcome*>(o);
          outcome->success = success;
          outcome->connection->signal();
        },
        &outcome));
    if (!outcome.success) return Error{connection.error_text()};
    connection.disarm();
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
  pa_usec_t timeout_;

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

std::shared_ptr<AudioCaptureLayer> make_pulse_capture_layer(std::chrono::milliseconds answer_timeout) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(answer_timeout).count();
  return std::make_shared<PulseCaptureLayer>(static_cast<pa_usec_t>(usec));
}

const VoiceRuntime& default_voice_runtime() {
  static const VoiceRuntime runtime{make_pulse_capture_layer(),
                                    std::make_shared<SystemRecorderClock>()};
  return runtime;
}

}  // namespace velmora
