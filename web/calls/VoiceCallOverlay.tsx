// The call overlay: ringing, answering, declining and hanging up, the media loop of an active
// call, the meters, mute, speaker, the call clock, the output choice, the screen wake lock and
// the fingerprint that both ends show.

import { useCallback, useEffect, useRef, useState } from 'react';
import { answerCall, hangupCall, syncCallMedia, type CallRecord } from '../api/calls';
import { invokeNative, isNativeShell, listenNativeEvent } from '../bridge/nativeBridge';
import { pqcCrypto } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import { LOCK_EVENT } from '../bridge/lockEvent';
import type { ScopeNow } from '../sender/scope';
import { awaitIgnoringFailure, fireAndForget } from '../ui/bestEffort';
import { canChooseOutput, holdWakeLock, newAudioContext, watchOutputs, type AudioOutput } from './audioOutputs';
import { LEVEL_FLOOR, isGroupCall, isIncoming, type PeerLink } from './callLogic';
import { CallKeyHolder } from './callKey';
import { CaptureGate, watchWindowPresence } from './captureGate';
import { CallMediaLoop, type VoiceChunk } from './mediaLoop';
import { startRinging } from './ringTone';
import { CallView } from './CallView';

export const FINGERPRINT_PENDING = 'ML-KEM-768...';

export interface VoiceCallOverlayProps {
  call: CallRecord;
  myNodeId: string;
  texts: UiTexts;
  onCallUpdated: (call: CallRecord) => void;
  onCallEnded: () => void;
  /** The scope of the held call: an answer on its way when a wipe ended it brings nothing back. */
  scope: ScopeNow;
}

/** A ref that always holds the latest value. */
function useLatest<T>(value: T) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

export function VoiceCallOverlay({ call, myNodeId, texts, onCallUpdated, onCallEnded, scope }: VoiceCallOverlayProps) {
  const [muted, setMuted] = useState(false);
  const [speakerMuted, setSpeakerMuted] = useState(false);
  const [outputDevices, setOutputDevices] = useState<AudioOutput[]>([]);
  const [selectedOutput, setSelectedOutput] = useState('default');
  const [callSeconds, setCallSeconds] = useState(0);
  const [fingerprint, setFingerprint] = useState(FINGERPRINT_PENDING);
  const [ownLevel, setOwnLevel] = useState(LEVEL_FLOOR);
  const [peerLevel, setPeerLevelState] = useState(LEVEL_FLOOR);
  const [answering, setAnswering] = useState(false);
  const [link, setLink] = useState<PeerLink>('heard');

  const callRef = useLatest(call);
  const mutedRef = useLatest(muted);
  const speakerMutedRef = useLatest(speakerMuted);
  const selectedOutputRef = useLatest(selectedOutput);
  const endedRef = useLatest(onCallEnded);
  const updatedRef = useLatest(onCallUpdated);
  const peerLevelRef = useRef(LEVEL_FLOOR);
  const answeringRef = useRef(false);
  const liveRef = useRef(true);
  const loopRef = useRef<CallMediaLoop | null>(null);
  const gate = useRef(new CaptureGate()).current;
  const keysRef = useRef<CallKeyHolder | null>(null);
  if (!keysRef.current) {
    keysRef.current = new CallKeyHolder(
      (key) => pqcCrypto.releaseCallKey(key),
      (text) => {
        if (liveRef.current) setFingerprint(text);
      },
    );
  }
  const keys = keysRef.current;

  const setPeerLevel = useCallback((level: number) => {
    peerLevelRef.current = level;
    setPeerLevelState(level);
  }, []);

  /** Derives this node's call key from the record and offers it; rejects when none is usable. */
  const deriveKey = useCallback(async () => {
    const derived = await pqcCrypto.deriveVoiceCallSessionKey(callRef.current, myNodeId);
    if (!keys.offer(derived.sessionKey)) throw new Error('call key refused');
  }, [callRef, keys, myNodeId]);

  useEffect(() => {
    liveRef.current = true;
    return () => {
      liveRef.current = false;
    };
  }, []);

  // The wake lock and the call key, taken again when the call's id changes.
  useEffect(() => {
    keys.reopen();
    const releaseWakeLock = holdWakeLock();
    fireAndForget(deriveKey);
    return () => {
      releaseWakeLock();
      keys.close();
    };
  }, [call.id, deriveKey, keys]);

  useEffect(() => watchOutputs(texts.audioOutputLabel, setOutputDevices), [texts.audioOutputLabel]);

  // The window going away and coming back, for the capture of an active call.
  useEffect(
    () =>
      watchWindowPresence({
        win: window,
        doc: document,
        listenNative: isNativeShell() ? (handler) => listenNativeEvent(LOCK_EVENT, handler) : undefined,
        onAway: () => {
          gate.windowAway();
          // A start that the native side ran after its own stop must not keep capturing.
          if (loopRef.current) fireAndForget(() => invokeNative('voice_record_cancel'));
        },
        onBack: () => gate.windowBack(),
      }),
    [gate],
  );

  const ringing = call.status === 'ringing';
  const incoming = isIncoming(call, myNodeId);
  useEffect(() => {
    if (!ringing) return;
    return startRinging({ createContext: newAudioContext, incoming, speakerMuted: () => speakerMutedRef.current });
  }, [ringing, incoming, speakerMutedRef]);

  const active = call.status === 'active';
  const followCaller = incoming && !isGroupCall(call);
  useEffect(() => {
    if (!active) return;
    setLink('heard');
    const loop = new CallMediaLoop({
      callId: call.id,
      nodeId: myNodeId,
      answeredAt: callRef.current.answered_at,
      keys,
      deriveKey,
      gate,
      native: {
        start: () => invokeNative('voice_record_start'),
        pull: () => invokeNative<VoiceChunk>('voice_call_pull_chunk'),
        cancel: () => invokeNative('voice_record_cancel'),
      },
      seal: (key, pcm) => pqcCrypto.encryptVoiceCallFrame(key, pcm),
      open: (key, nonce, ciphertext) => pqcCrypto.decryptVoiceCallFrame(key, nonce, ciphertext),
      sync: syncCallMedia,
      createContext: newAudioContext,
      selectedOutput: () => selectedOutputRef.current,
      muted: () => mutedRef.current,
      speakerMuted: () => speakerMutedRef.current,
      peerLevel: () => peerLevelRef.current,
      setPeerLevel,
      setOwnLevel,
      setCallSeconds,
      setLink,
      onEnded: () => endedRef.current(),
      now: () => Date.now(),
      followCaller,
    });
    loopRef.current = loop;
    loop.start();
    return () => {
      loopRef.current = null;
      loop.stop();
    };
    // The loop reads the changing values through refs; only a new status or call restarts it.
  }, [active, call.id, followCaller, myNodeId, callRef, deriveKey, endedRef, gate, keys, mutedRef, selectedOutputRef, setPeerLevel, speakerMutedRef]);

  const answer = async () => {
    if (answeringRef.current) return;
    answeringRef.current = true;
    setAnswering(true);
    const within = scope();
    try {
      const { sessionKey, fingerprint: _shown, ...record } = await within.held(answerCall(callRef.current, myNodeId, within));
      keys.offer(sessionKey);
      if (!record.id) throw new Error('no call in the answer');
      updatedRef.current(record as CallRecord);
    } catch {
      endedRef.current();
    } finally {
      answeringRef.current = false;
      setAnswering(false);
    }
  };

  const ending = useRef(false);
  const end = async () => {
    if (ending.current) return;
    ending.current = true;
    loopRef.current?.stop();
    fireAndForget(() => invokeNative('voice_record_cancel'));
    keys.close();
    await awaitIgnoringFailure(() => hangupCall(callRef.current.id, myNodeId));
    endedRef.current();
  };

  const chooseOutput = (deviceId: string) => {
    setSelectedOutput(deviceId);
    selectedOutputRef.current = deviceId;
    loopRef.current?.setOutput(deviceId);
  };

  return (
    <CallView
      call={call}
      myNodeId={myNodeId}
      texts={texts}
      fingerprint={fingerprint}
      callSeconds={callSeconds}
      ownLevel={ownLevel}
      peerLevel={peerLevel}
      muted={muted}
      speakerMuted={speakerMuted}
      answering={answering}
      link={link}
      outputs={canChooseOutput() ? outputDevices : []}
      selectedOutput={selectedOutput}
      onAnswer={() => void answer()}
      onEnd={() => void end()}
      onToggleMute={() => setMuted((m) => !m)}
      onToggleSpeaker={() => setSpeakerMuted((m) => !m)}
      onChooseOutput={chooseOutput}
    />
  );
}
