// The node's heartbeat loop: one beat at once, then one every interval, beats not waiting for
// each other. Replies that arrive after the loop stopped, or after the identity it was started
// for has gone, are dropped so that they cannot bring a forgotten node back.

import { errorStatus } from '../ui/errorText';

export const HEARTBEAT_INTERVAL_MS = 15_000;

export interface HeartbeatReply {
  trust_status?: unknown;
  kem_public_key_present?: unknown;
}

export interface HeartbeatLoopOptions {
  nodeId: string;
  beat: (nodeId: string) => Promise<HeartbeatReply | undefined>;
  /** Still the identity this loop runs for (checked before acting on any reply). */
  isCurrent: () => boolean;
  onAlive: (reply: HeartbeatReply | undefined) => void;
  onRefused: () => void;
  intervalMs?: number;
}

/** Statuses with which the core says this node is no longer known or allowed. */
export function isRefusal(err: unknown): boolean {
  const status = errorStatus(err);
  return status === 400 || status === 403 || status === 404;
}

export function startHeartbeatLoop(o: HeartbeatLoopOptions): () => void {
  let stopped = false;
  const live = () => !stopped && o.isCurrent();
  const once = () => {
    o.beat(o.nodeId).then(
      (reply) => {
        if (live()) o.onAlive(reply);
      },
      (err) => {
        if (live() && isRefusal(err)) o.onRefused();
      },
    );
  };
  once();
  const timer = setInterval(once, o.intervalMs ?? HEARTBEAT_INTERVAL_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

/**
 * The stored identity after a beat: the trust status is the core's answer ("verified" only when
 * the core says so; a reply without one keeps the held status), the last beat is now.
 */
export function identityAfterBeat<T extends { trustStatus: string; lastHeartbeatAt: string }>(
  held: T,
  reply: HeartbeatReply | undefined,
  now: Date = new Date(),
): T {
  const answer = reply?.trust_status;
  const status = answer === undefined || answer === null ? held.trustStatus : answer === 'verified' ? 'verified' : 'pending';
  return { ...held, trustStatus: status, lastHeartbeatAt: now.toISOString() };
}

/** Whether `next` differs from `held` in nothing but the time of the last beat. */
export function onlyBeatTimeChanged<T extends object>(held: T, next: T): boolean {
  const keys = new Set([...Object.keys(held), ...Object.keys(next)]);
  keys.delete('lastHeartbeatAt');
  for (const key of keys) {
    if ((held as Record<string, unknown>)[key] !== (next as Record<string, unknown>)[key]) return false;
  }
  return true;
}
