#pragma once
// libpulse, opened at the first recording rather than with the program: the library and the
// ten codec and helper libraries it brings along were loaded, relocated and kept by every start,
// on the way to the first page, for a microphone that most sessions never open.
//
// Each libpulse function the capture layer calls is a pointer of the same name in this
// namespace, filled when the library is opened, so the layer's calls read as calls into libpulse.

#include <pulse/pulseaudio.h>

#define VELMORA_PULSE_FUNCTIONS(X)                                                                        \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info)        \
  X(pa_context_get_source_info_by_name) X(pa_context_get_state) X(pa_context_new) X(pa_context_rttime_new) \
  X(pa_context_rttime_restart) X(pa_context_set_state_callback) X(pa_context_unref) X(pa_operation_cancel) \
  X(pa_operation_get_state) X(pa_operation_unref) X(pa_rtclock_now) X(pa_sample_spec_valid)               \
  X(pa_stream_connect_record) X(pa_stream_cork) X(pa_stream_disconnect) X(pa_stream_drop)                 \
  X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_peek) X(pa_stream_set_read_callback)                \
  X(pa_stream_set_state_callback) X(pa_stream_unref) X(pa_strerror) X(pa_threaded_mainloop_free)          \
  X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new)                \
  X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop)               \
  X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)

namespace velmora {

#define VELMORA_PULSE_DECLARE(name) extern decltype(&::name) name;
VELMORA_PULSE_FUNCTIONS(VELMORA_PULSE_DECLARE)
#undef VELMORA_PULSE_DECLARE

// Opens libpulse and fills the pointers above, once per process (later calls answer what the
// first one found). False when it cannot be opened or lacks one of the functions: then none of
// them may be called, and the program records from no microphone.
bool libpulse_opened();

}  // namespace velmora
