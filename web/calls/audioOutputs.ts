// The audio outputs the overlay offers, and the web platform features it uses where they exist:
// audio contexts, output choice and the screen wake lock.

import { fireAndForget } from '../ui/bestEffort';

export interface AudioOutput {
  deviceId: string;
  label: string;
}

/** Outputs with a device id, each with its own label or "<unnamed label> <position>". */
export function audioOutputsOf(devices: readonly Partial<MediaDeviceInfo>[], unnamedLabel: string): AudioOutput[] {
  return devices
    .filter((d) => d.kind === 'audiooutput' && !!d.deviceId)
    .map((d, i) => ({ deviceId: d.deviceId as string, label: d.label || `${unnamedLabel} ${i + 1}` }));
}

type AudioContextClass = new () => AudioContext;

function audioContextClass(): AudioContextClass | null {
  const w = globalThis as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  return w.AudioContext ?? w.webkitAudioContext ?? null;
}

/** A new audio context, or null where the web view has none. */
export function newAudioContext(): AudioContext | null {
  const Ctx = audioContextClass();
  return Ctx ? new Ctx() : null;
}

/** Whether the web view's audio contexts can be sent to a chosen output. */
export function canChooseOutput(): boolean {
  const Ctx = audioContextClass() as unknown as { prototype?: { setSinkId?: unknown } } | null;
  return typeof Ctx?.prototype?.setSinkId === 'function';
}

/** Lists the outputs now and on every device change; the returned function stops listening. */
export function watchOutputs(unnamedLabel: string, onList: (outputs: AudioOutput[]) => void): () => void {
  const devices = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
  if (!devices || typeof devices.enumerateDevices !== 'function') return () => undefined;
  let live = true;
  const list = () => {
    devices.enumerateDevices().then(
      (all) => {
        if (live) onList(audioOutputsOf(all, unnamedLabel));
      },
      () => undefined,
    );
  };
  list();
  devices.addEventListener?.('devicechange', list);
  return () => {
    live = false;
    devices.removeEventListener?.('devicechange', list);
  };
}

interface WakeLockLike {
  release(): Promise<void>;
}

/** Holds a screen wake lock where the web view offers one; the returned function releases it. */
export function holdWakeLock(): () => void {
  const wake = (typeof navigator === 'undefined' ? undefined : navigator) as
    | { wakeLock?: { request(type: 'screen'): Promise<WakeLockLike> } }
    | undefined;
  if (!wake?.wakeLock || typeof wake.wakeLock.request !== 'function') return () => undefined;
  let held: WakeLockLike | null = null;
  let released = false;
  const drop = (lock: WakeLockLike) => fireAndForget(() => lock.release());
  try {
    wake.wakeLock.request('screen').then(
      (lock) => {
        // A request that completes after the overlay went is released at once.
        if (released) drop(lock);
        else held = lock;
      },
      () => undefined,
    );
  } catch {
    return () => undefined;
  }
  return () => {
    released = true;
    if (held) drop(held);
    held = null;
  };
}
