// Where received call audio plays on the audio clock. Each sender's frames play back to back in
// arrival order, a new sender after the last frame scheduled for anyone, never less than 30 ms
// ahead of the audio clock, and never two frames of one sender at once.
//
// The lead (how far a sender's queued audio runs past now + 30 ms when new audio arrives) only
// ever needs to cover the jitter of arrival: audio arrives at the rate it plays, so whatever a
// stall or a late join left in the queue would otherwise stay there for the rest of the call.
// Each arrival therefore measures the jitter and, when the queue runs further ahead than that
// allowance, drops the excess from the oldest audio that has not been handed to the audio
// context yet (whole frames, or the start of one). Audio already scheduled is never moved.
// Every cut is heard as a click, so a small excess is cut only once it has lasted: one early
// arrival (the next comes that much later) or a sender whose turns moved a little must not cut
// the audio each time. A large excess (a stall, a late join) is cut down to the small one at once.

import { TURN_MS } from './callLogic';

/** The least time between decoding a frame and its start. */
export const PLAYBACK_LEAD_S = 0.03;
/** The first frame starts no earlier than this after the loop began. */
export const FIRST_FRAME_DELAY_S = 0.08;
/** One media turn: the time between two arrivals when nothing is late. */
export const TURN_S = TURN_MS / 1000;
/** The least and the most allowance for arrival jitter. */
export const MIN_ALLOWANCE_S = 0.02;
export const MAX_ALLOWANCE_S = TURN_S;
/**
 * Arrival jitter is an average of how far each arrival strays from the audio it follows; a stray
 * of more than this (a stall, a mute, a pause) says nothing about jitter and is left out.
 */
const JITTER_STRAY_LIMIT_S = 1.5 * TURN_S;
/** Each arrival moves the jitter average by this share of its stray. */
const JITTER_GAIN = 1 / 8;
/** The allowance is this many times the average jitter. */
const JITTER_FACTOR = 1;
/** Until arrivals have been measured, a sender is allowed one turn of jitter. */
const FIRST_JITTER_S = MAX_ALLOWANCE_S / JITTER_FACTOR;
/**
 * A sender's frame holds the audio captured since its previous one: a sender whose requests take
 * longer than a turn manages only every other turn and sends two turns of audio each time, and
 * its next frame comes that much later. The queue may hold what plays until then: the shortest of
 * the sender's last few frames (one long frame after a hiccup or a stall says nothing of the next).
 */
const FRAMES_FOR_PACE = 3;
/** An excess up to this much is cut only once every one of the last few arrivals had it. */
export const SMALL_EXCESS_S = 0.1;
/** How many arrivals in a row a small excess must last before it is cut (about 1.5 s). */
export const EXCESS_ARRIVALS = 6;
/** A lasting excess smaller than this is left: the click of cutting it costs more than its delay. */
const LEAST_CUT_S = 0.02;
/** Below this, time differences are rounding. */
const EPSILON_S = 1e-9;

interface Arrivals {
  /** When the last batch of this sender arrived, and how much audio it held (seconds). */
  at: number;
  audio: number;
  /** Average stray of an arrival from the audio before it (seconds). */
  jitter: number;
  /** The audio of the sender's last few frames (seconds), newest last. */
  recent: number[];
  /** How far the queue ran past its latest end at each of the last few arrivals, after any cut. */
  excess: number[];
}

export interface PlaybackClock {
  /** The end of the last frame scheduled for anyone (or the loop's start + 80 ms). */
  nextPlayTime: number;
  /** Sender node id to the end of its last scheduled frame. */
  senderPlayTimes: Map<string, number>;
  /** Sender node id to its arrival history. */
  arrivals: Map<string, Arrivals>;
  /** Audio dropped in this call to keep the lead down (seconds). */
  droppedSeconds: number;
}

export function newPlaybackClock(now: number): PlaybackClock {
  return { nextPlayTime: now + FIRST_FRAME_DELAY_S, senderPlayTimes: new Map(), arrivals: new Map(), droppedSeconds: 0 };
}

/** Where one frame of a batch plays: its start, and how much of its beginning is cut (all of it when skipped). */
export interface FramePlacement {
  start: number;
  cut: number;
}

/** The jitter allowance for a sender, in seconds. */
export function allowanceFor(clock: PlaybackClock, sender: string): number {
  const jitter = clock.arrivals.get(sender)?.jitter ?? 0;
  return Math.min(MAX_ALLOWANCE_S, Math.max(MIN_ALLOWANCE_S, JITTER_FACTOR * jitter));
}

function noteArrival(clock: PlaybackClock, sender: string, now: number, durations: number[], audio: number): Arrivals {
  const last = clock.arrivals.get(sender);
  const recent = [...(last?.recent ?? []), ...durations].slice(-FRAMES_FOR_PACE);
  const stray = last ? Math.abs(now - last.at - last.audio) : 0;
  const jitter = !last ? FIRST_JITTER_S : stray <= JITTER_STRAY_LIMIT_S ? last.jitter + (stray - last.jitter) * JITTER_GAIN : last.jitter;
  const noted = { at: now, audio, jitter, recent, excess: last?.excess ?? [] };
  clock.arrivals.set(sender, noted);
  return noted;
}

/**
 * How much of an arriving batch to cut, given how far the queue would run past its latest end
 * with all of it (`over`, seconds): what lies above the small excess at once, and the rest once
 * every one of the last few arrivals had at least that much.
 */
function cutFor(arrivals: Arrivals, over: number, audio: number): number {
  const history = [...arrivals.excess, over].slice(-EXCESS_ARRIVALS);
  const least = history.length === EXCESS_ARRIVALS ? Math.min(...history) : 0;
  const lasting = least >= LEAST_CUT_S ? least : 0;
  const cut = Math.min(audio, Math.max(0, over - SMALL_EXCESS_S, lasting));
  const kept = cut > EPSILON_S ? cut : 0;
  // What is cut now no longer runs ahead: the earlier arrivals' excess counts as that much less.
  arrivals.excess = history.map((e) => e - kept);
  return kept;
}

/** How long a sender's queue may run past now + 30 ms + the allowance: until its next arrival. */
function untilNextArrival(clock: PlaybackClock, sender: string): number {
  const recent = clock.arrivals.get(sender)?.recent ?? [];
  return recent.length < FRAMES_FOR_PACE ? TURN_S : Math.max(TURN_S, Math.min(...recent));
}

/**
 * Places a batch of frames of one sender (durations in seconds, in arrival order) that were
 * decoded at `now` on the audio clock, and moves the clock on. The batch starts where the
 * sender's queue ends (at least 30 ms from now) and may end no later than now + 30 ms + the
 * jitter allowance + one turn (or the sender's pace, when slower), which keeps it playing
 * until the next arrival; what runs past that is cut from the batch's oldest audio (beyond a
 * small excess at once, the small excess once it has lasted). The allowance starts at one turn
 * and follows the measured jitter from then on.
 */
export function scheduleFrames(clock: PlaybackClock, sender: string, now: number, durations: number[]): FramePlacement[] {
  const audio = durations.reduce((sum, d) => sum + d, 0);
  const arrivals = noteArrival(clock, sender, now, durations, audio);
  const floor = now + PLAYBACK_LEAD_S;
  const queued = clock.senderPlayTimes.get(sender);
  let at = Math.max(floor, queued ?? clock.nextPlayTime);
  // A sender's first batch has no queue of its own yet: it is measured from where it starts.
  const latestEnd = (queued === undefined ? at : floor) + allowanceFor(clock, sender) + untilNextArrival(clock, sender);
  let excess = cutFor(arrivals, at + audio - latestEnd, audio);
  clock.droppedSeconds += excess;
  const placements = durations.map((d) => {
    const cut = Math.min(d, excess);
    excess -= cut;
    const start = at;
    at += d - cut;
    return { start, cut };
  });
  clock.senderPlayTimes.set(sender, at);
  clock.nextPlayTime = at;
  return placements;
}
