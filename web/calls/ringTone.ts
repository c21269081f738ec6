// The ring tone of a ringing call: one short sine tone at once and then every 2,200 ms on the
// system's default output, 440 Hz for an outgoing call, 587.33 Hz rising to 880 Hz for an
// incoming one; nothing while the speaker is muted.

import { fireAndForget } from '../ui/bestEffort';

export const RING_INTERVAL_MS = 2200;

/** The parts of a Web Audio context that the tone uses. */
export interface ToneContext {
  readonly currentTime: number;
  readonly destination: AudioNode;
  createOscillator(): OscillatorNode;
  createGain(): GainNode;
  close(): Promise<void>;
  resume?(): Promise<void>;
}

/** Plays one tone at the context's current time. */
export function playRingTone(ctx: ToneContext, incoming: boolean): void {
  const t = ctx.currentTime;
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = 'sine';
  if (incoming) {
    osc.frequency.setValueAtTime(587.33, t);
    osc.frequency.setValueAtTime(880, t + 0.16);
  } else {
    osc.frequency.setValueAtTime(440, t);
  }
  gain.gain.setValueAtTime(0.08, t);
  gain.gain.exponentialRampToValueAtTime(0.001, t + 0.45);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(t);
  osc.stop(t + 0.46);
}

/**
 * Rings until the returned function is called: a tone at once, then every 2,200 ms. The context
 * is made here and closed when the ringing stops; without a context nothing rings.
 */
export function startRinging(o: {
  createContext: () => ToneContext | null;
  incoming: boolean;
  speakerMuted: () => boolean;
}): () => void {
  let ctx: ToneContext | null = null;
  try {
    ctx = o.createContext();
  } catch {
    ctx = null;
  }
  if (!ctx) return () => undefined;
  const live = ctx;
  if (typeof live.resume === 'function') fireAndForget(() => live.resume!());
  const ring = () => {
    if (o.speakerMuted()) return;
    try {
      playRingTone(live, o.incoming);
    } catch {
      // A tone that cannot play is skipped.
    }
  };
  ring();
  const timer = setInterval(ring, RING_INTERVAL_MS);
  return () => {
    clearInterval(timer);
    fireAndForget(() => live.close());
  };
}
