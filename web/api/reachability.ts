// Whether the core answers: every reply of the core, whatever its status, says it can be reached;
// a request that got no reply at all (refused or dropped connection, time-out) says it cannot.
// The screens show it so that a core that cannot be reached is not mistaken for another fault.

import type { AxiosInstance } from 'axios';
import type { CoreReply } from '../sender/sender';

/** What a failed request got from the core (see coreAdapter.ts); null for any other failure. */
export function coreReplyOf(err: unknown): CoreReply | null {
  const reply = err && typeof err === 'object' ? (err as { coreReply?: unknown }).coreReply : undefined;
  return reply === 'none' || reply === 'refused' || reply === 'status' ? reply : null;
}

/**
 * Whether a request to the core failed without any reply: refused or dropped connection, name
 * not found, time-out. A cancelled request, a reply of any status (also one the page refused)
 * and a failure that is not a request at all are not.
 */
export function gotNoReply(err: unknown): boolean {
  return coreReplyOf(err) === 'none';
}

type Listener = () => void;

let reachable = true;
const listeners = new Set<Listener>();

function set(next: boolean): void {
  if (next === reachable) return;
  reachable = next;
  for (const listener of [...listeners]) listener();
}

/** True until a request has gone unanswered, and again from the next reply of the core. */
export function coreReachable(): boolean {
  return reachable;
}

/** Calls `listener` whenever reachability changes; returns the unsubscribe. */
export function onCoreReachability(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Follows the outcome of every request of `client`; the outcome itself passes through unchanged. */
export function trackReachability(client: AxiosInstance): void {
  client.interceptors.response.use(
    (reply) => {
      set(true);
      return reply;
    },
    (err: unknown) => {
      const reply = coreReplyOf(err);
      if (reply) set(reply !== 'none');
      return Promise.reject(err);
    },
  );
}
