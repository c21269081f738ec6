#pragma once
// The five voice commands of the page. Each answers the JSON text of its result or one error
// text. The forms with a runtime take the audio layer and clock from it; the others use
// PulseAudio and the system clock.

#include "util/result.h"
#include "voice/encoding.h"
#include "voice/recorder.h"
#include "voice/recorder_state.h"

namespace velmora {

inline constexpr const char* kNoMicrophoneText = "Nessun microfono rilevato sul sistema.";
inline constexpr const char* kMicrophoneConfigText =
    "Impossibile leggere la configurazione del microfono: ";
inline constexpr const char* kNoSamplesText = "Nessun campione audio registrato dal microfono.";

// Arms capture: empties the buffer, resets the level and starts the recorder thread unless one
// is still alive, whose open stream then feeds this recording. Answers null.
Result<JsonText> voice_record_start(AudioRecorderState& rec, const VoiceRuntime& runtime);
Result<JsonText> voice_record_start(AudioRecorderState& rec);

// The input level, 0.12 to 1.0 (0.15 right after a start).
Result<JsonText> voice_record_level(AudioRecorderState& rec);

// Ends the recording and answers it as a 12,000 Hz WAV with its duration and waveform.
Result<JsonText> voice_record_stop(AudioRecorderState& rec, const VoiceRuntime& runtime);
Result<JsonText> voice_record_stop(AudioRecorderState& rec);
Result<VoiceRecording> take_voice_recording(AudioRecorderState& rec, RecorderClock& clock);

// Throws the recording away. Never fails.
Result<JsonText> voice_record_cancel(AudioRecorderState& rec, const VoiceRuntime& runtime);
Result<JsonText> voice_record_cancel(AudioRecorderState& rec);

// What was captured since the previous pull, as 8,000 Hz PCM, with the current level.
Result<JsonText> voice_call_pull_chunk(AudioRecorderState& rec);
Result<VoiceChunk> take_voice_chunk(AudioRecorderState& rec);

}  // namespace velmora
