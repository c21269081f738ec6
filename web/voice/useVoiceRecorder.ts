// The recorder bar's state and actions: start a recording for a voice message or for dictation,
// meter it every 120 ms, stop it by itself after 60 s, cancel it, send it, or dictate it.

import { useCallback, useEffect, useRef, useState } from 'react';
import { dictateAudio, type VoiceRecordingInput } from '../api/mesh';
import { errorText, OWN_ONLY } from '../ui/errorText';
import { invokeNative } from '../bridge/nativeBridge';
import { base64ToBytes } from '../bytes/base64';
import { fireAndForget } from '../ui/bestEffort';
import type { UiTexts } from '../i18n';
import type { Scope, ScopeNow } from '../sender/scope';
import { MAX_RECORDING_SECONDS } from './voiceMessage';

export type RecorderMode = 'voice' | 'dictate';

export const LEVEL_INTERVAL_MS = 120;
export const LEVEL_BARS = 24;
const IDLE_LEVEL = 0.15;
export const NO_DICTATED_TEXT = 'Nessun testo rilevato dalla dettatura.';
export const DICTATION_FAILED = 'Errore dettatura vocale';
/** The language every dictation asks for. */
export const DICTATION_LANGUAGE = 'it-IT';

export interface VoiceRecorderHooks {
  disabled?: boolean;
  sending?: boolean;
  /** Sends a voice message, in the scope it was stopped in. */
  onSendVoice?: (recording: VoiceRecordingInput, within: Scope) => void | Promise<void>;
  onDictateText?: (text: string) => void;
  onDictateAndSend?: (text: string) => void | Promise<void>;
  onRecordingChange?: (recording: boolean) => void;
  /**
   * The scope of a transcription: taken as the dictation stops, so that once a wipe ended it the
   * recording is not sent for transcription and its text reaches no composer.
   */
  transcriptionScope: ScopeNow;
  /**
   * The scope of a voice message: taken as the recording stops, so that once a wipe ended it the
   * recording the microphone gave back is not sent.
   */
  sendScope: ScopeNow;
}

/** What voice_record_stop answers. */
interface NativeRecording {
  wav_base64?: unknown;
  duration_sec?: unknown;
  waveform?: unknown;
}

const idleBars = () => Array<number>(LEVEL_BARS).fill(IDLE_LEVEL);

/** A level reading held to the meter's range; anything but a finite number reads as idle. */
export function meterLevel(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.min(1, Math.max(0.14, value)) : IDLE_LEVEL;
}

export function useVoiceRecorder(hooks: VoiceRecorderHooks, texts: UiTexts) {
  const [recorderMode, setRecorderMode] = useState<RecorderMode | null>(null);
  const [transcribing, setTranscribing] = useState(false);
  const [recordSeconds, setRecordSeconds] = useState(0);
  const [levelBars, setLevelBars] = useState<number[]>(idleBars);
  const [recorderError, setRecorderError] = useState('');

  // Callbacks and flags read by the timer and by awaited steps: always the latest ones.
  const hooksRef = useRef(hooks);
  hooksRef.current = hooks;
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const modeRef = useRef<RecorderMode | null>(null);
  const startedAt = useRef(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const stopping = useRef(false);
  const starting = useRef(false);
  const transcribingRef = useRef(false);
  const mounted = useRef(true);

  const stopTimer = () => {
    if (timer.current !== null) clearInterval(timer.current);
    timer.current = null;
  };

  /** Back to idle: no timer, no mode, the meter and the clock reset. */
  const toIdle = () => {
    stopTimer();
    modeRef.current = null;
    setRecorderMode(null);
    hooksRef.current.onRecordingChange?.(false);
    setRecordSeconds(0);
    setLevelBars(idleBars());
  };

  const stopAndSend = useCallback(async () => {
    if (stopping.current) return;
    stopping.current = true;
    const within = hooksRef.current.sendScope();
    toIdle();
    try {
      const rec = await within.held(invokeNative<NativeRecording>('voice_record_stop'));
      const wav = typeof rec?.wav_base64 === 'string' ? rec.wav_base64 : '';
      const bytes = wav ? base64ToBytes(wav) : new Uint8Array();
      if (bytes.length > 0) {
        const seconds = typeof rec.duration_sec === 'number' && Number.isFinite(rec.duration_sec) ? rec.duration_sec : 0;
        await hooksRef.current.onSendVoice?.({
          bytes,
          mimeType: 'audio/wav',
          durationSec: Math.max(1, seconds),
          waveform: Array.isArray(rec.waveform) ? rec.waveform : [],
        }, within);
      }
    } catch (err) {
      if (mounted.current) setRecorderError(errorText(err, OWN_ONLY, textsRef.current.micAccessError, textsRef.current.coreUnreachable));
    } finally {
      stopping.current = false;
    }
  }, []);

  const setTranscribingBoth = (on: boolean) => {
    transcribingRef.current = on;
    setTranscribing(on);
  };

  /** Stops the recording and turns it into text: inserted into the composer, or sent at once. */
  const dictate = useCallback(async (andSend: boolean) => {
    if (stopping.current) return;
    stopping.current = true;
    const within = hooksRef.current.transcriptionScope();
    toIdle();
    setTranscribingBoth(true);
    try {
      const rec = await invokeNative<NativeRecording>('voice_record_stop');
      const wav = typeof rec?.wav_base64 === 'string' ? rec.wav_base64 : '';
      if (!wav) return;
      const text = await dictateAudio(wav, DICTATION_LANGUAGE, within);
      if (!text) {
        if (mounted.current) setRecorderError(NO_DICTATED_TEXT);
        return;
      }
      const { onDictateAndSend, onDictateText } = hooksRef.current;
      if (andSend && onDictateAndSend) await onDictateAndSend(text);
      else onDictateText?.(text);
    } catch (err) {
      if (mounted.current) setRecorderError(errorText(err, ['error', 'own'], DICTATION_FAILED, textsRef.current.coreUnreachable));
    } finally {
      if (mounted.current) setTranscribingBoth(false);
      else transcribingRef.current = false;
      stopping.current = false;
    }
  }, []);

  const tick = () => {
    const seconds = Math.floor((Date.now() - startedAt.current) / 1000);
    setRecordSeconds(seconds);
    invokeNative<unknown>('voice_record_level').then(
      (level) => {
        if (mounted.current) setLevelBars((bars) => [...bars.slice(1), meterLevel(level)]);
      },
      () => undefined,
    );
    if (seconds >= MAX_RECORDING_SECONDS && !stopping.current) {
      if (modeRef.current === 'dictate') void dictate(false);
      else void stopAndSend();
    }
  };

  const start = useCallback(async (mode: RecorderMode) => {
    const { disabled, sending } = hooksRef.current;
    if (disabled || sending || transcribingRef.current || modeRef.current || starting.current) return;
    starting.current = true;
    setRecorderError('');
    stopping.current = false;
    try {
      await invokeNative('voice_record_start');
    } catch (err) {
      starting.current = false;
      if (!mounted.current) return;
      stopTimer();
      modeRef.current = null;
      setRecorderMode(null);
      hooksRef.current.onRecordingChange?.(false);
      setRecorderError(errorText(err, OWN_ONLY, textsRef.current.micAccessError, textsRef.current.coreUnreachable));
      return;
    }
    starting.current = false;
    if (!mounted.current) {
      // The bar went away while the microphone opened: nothing may keep recording.
      fireAndForget(() => invokeNative('voice_record_cancel'));
      return;
    }
    startedAt.current = Date.now();
    setRecordSeconds(0);
    modeRef.current = mode;
    setRecorderMode(mode);
    hooksRef.current.onRecordingChange?.(true);
    stopTimer();
    timer.current = setInterval(tick, LEVEL_INTERVAL_MS);
    // tick reads only refs, so the first render's copy serves the whole recording.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const cancel = useCallback(() => {
    toIdle();
    fireAndForget(() => invokeNative('voice_record_cancel'));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Taken off the screen: the timer stops, and a recording of this bar is thrown away. The
  // microphone is left alone when this bar holds none (a call may be using it).
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stopTimer();
      if (modeRef.current || starting.current) fireAndForget(() => invokeNative('voice_record_cancel'));
      modeRef.current = null;
    };
  }, []);

  return { recorderMode, transcribing, recordSeconds, levelBars, recorderError, start, cancel, stopAndSend, dictate };
}

export type VoiceRecorder = ReturnType<typeof useVoiceRecorder>;
