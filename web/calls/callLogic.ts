// The call's pure rules: which calls are group calls or incoming, the overlay's title, subtitle
// and status line, the call clock, the meters, and how a poll answer meets the held call.

import type { CallRecord } from '../api/calls';
import type { UiTexts } from '../i18n';
import { str } from '../ui/format';

/** One media turn: the time between two exchanges of audio with the core. */
export const TURN_MS = 240;

/** The own meter while muted, and the floor of both meters. */
export const MUTED_LEVEL = 0.12;
export const LEVEL_FLOOR = 0.15;
/** Each turn without received frames keeps this share of the peer meter. */
export const PEER_DECAY = 0.75;
/** Received audio's rms is scaled by this before it is shown. */
export const PEER_GAIN = 6.5;

/** Texts the overlay reads; a subset of the dictionary. */
export type CallTexts = Pick<
  UiTexts,
  | 'groupCallPrefix'
  | 'groupCallStartedBy'
  | 'groupCallSubtitle'
  | 'incomingCallStatus'
  | 'ringingCallStatus'
  | 'inCallStatus'
  | 'peerNotHeardStatus'
  | 'coreUnreachable'
>;

export function isGroupCall(call: Pick<CallRecord, 'group_id' | 'callee_node_id'>): boolean {
  return !!str(call.group_id) || str(call.callee_node_id).startsWith('group:');
}

export function isIncoming(call: Pick<CallRecord, 'caller_node_id'>, myNodeId: string): boolean {
  return str(call.caller_node_id) !== myNodeId;
}

export function callTitle(call: CallRecord, myNodeId: string, t: CallTexts): string {
  if (isGroupCall(call)) return `${t.groupCallPrefix} · ${str(call.group_name) || str(call.callee_node_name)}`;
  return isIncoming(call, myNodeId) ? str(call.caller_node_name) : str(call.callee_node_name);
}

export function callSubtitle(call: CallRecord, myNodeId: string, t: CallTexts): string {
  const incoming = isIncoming(call, myNodeId);
  if (isGroupCall(call)) return incoming ? `${t.groupCallStartedBy} ${str(call.caller_node_name)}` : t.groupCallSubtitle;
  return incoming ? str(call.caller_email) : str(call.callee_email);
}

/** Whole minutes (at least two digits), ":", the remaining seconds (two digits). */
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(whole / 60))}:${two(whole % 60)}`;
}

/** The clock's base: the answer time when the record has one that parses, else now. */
export function clockBase(answeredAt: unknown, now: number): number {
  const at = typeof answeredAt === 'string' && answeredAt ? Date.parse(answeredAt) : NaN;
  return Number.isFinite(at) ? at : now;
}

export function clockSeconds(base: number, now: number): number {
  return Math.max(0, Math.floor((now - base) / 1000));
}

export function statusLine(call: CallRecord, myNodeId: string, seconds: number, t: CallTexts): string {
  if (call.status === 'active') return `${t.inCallStatus} · ${clockText(seconds)}`;
  return isIncoming(call, myNodeId) ? t.incomingCallStatus : t.ringingCallStatus;
}

/**
 * Whether the others are heard in an active call: `heard` while their frames arrive; `silent`
 * once none has come for a few seconds (the other side muted, away or gone: the core ends the
 * call for one that is gone, a while later); `unreachable` once a media request has gone
 * unanswered for a few seconds (the core is down or cut off).
 */
export type PeerLink = 'heard' | 'silent' | 'unreachable';

/** No frames for this long: the others are not heard. The other side's loop may start up to a poll later. */
export const SILENT_AFTER_MS = 4000;
/** A media request without a reply for this long: the core cannot be reached. Replies take well under a turn. */
export const UNREACHABLE_AFTER_MS = 3000;

/**
 * The link at `now`, given when frames of the others last arrived (or the loop began) and since
 * when the media requests have gone unanswered (null while the last one was answered).
 */
export function peerLink(now: number, heardAt: number, unansweredSince: number | null): PeerLink {
  if (unansweredSince !== null && now - unansweredSince >= UNREACHABLE_AFTER_MS) return 'unreachable';
  return now - heardAt >= SILENT_AFTER_MS ? 'silent' : 'heard';
}

/** The line under the status line that says why nothing is heard, or null while all is well. */
export function linkLine(link: PeerLink, t: CallTexts): string | null {
  if (link === 'unreachable') return t.coreUnreachable;
  return link === 'silent' ? t.peerNotHeardStatus : null;
}

const clamp = (value: number, low: number) => Math.min(1, Math.max(low, Number.isFinite(value) ? value : low));

/** The own meter after a pull: fixed while muted, else the native level within 0.15..1. */
export function ownLevelFor(muted: boolean, rmsLevel: unknown): number {
  return muted ? MUTED_LEVEL : clamp(Number(rmsLevel), LEVEL_FLOOR);
}

/** The peer meter after a turn that brought no frames. */
export function decayPeerLevel(level: number): number {
  return Math.max(LEVEL_FLOOR, level * PEER_DECAY);
}

/** The peer meter for received samples: their rms x 6.5 within 0.15..1. */
export function peerLevelFor(samples: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return clamp(Math.sqrt(sum / Math.max(1, samples.length)) * PEER_GAIN, LEVEL_FLOOR);
}

/** A meter bar's width in per cent. */
export function meterPercent(level: number): number {
  return Math.round(level * 100);
}

/** The ring around the call icon grows with the louder side. */
export function ringScale(ownLevel: number, peerLevel: number): number {
  return 1 + 0.35 * Math.max(ownLevel, peerLevel);
}

/** Same id, status and answer signature: the held object stays, and the overlay's timers with it. */
export function sameCall(a: CallRecord, b: CallRecord): boolean {
  return a.id === b.id && a.status === b.status && (a.answer_signature ?? null) === (b.answer_signature ?? null);
}

/**
 * The held call after a poll answer: none clears it, an ended call changes nothing (the overlay
 * ends it itself), an unchanged call keeps the held object, anything else replaces it.
 */
export function reconcileCall(held: CallRecord | null, answer: CallRecord | null | undefined): CallRecord | null {
  if (!answer || typeof answer !== 'object' || !str(answer.id)) return null;
  if (answer.status === 'ended') return held;
  if (held && sameCall(held, answer)) return held;
  return answer;
}
