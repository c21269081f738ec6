// The page's one wipe: every kind of secret or state that it holds, each with the roads that drop
// it. The lock, logout, a session lost to a 401 that no re-login cured, and the node being
// forgotten each call it with their road; no other place keeps a list of what goes.

import { useCallback, useRef } from 'react';
import { fireAndForget } from '../ui/bestEffort';

export const WIPE_ROADS = ['lock', 'logout', 'lostSession', 'nodeChange'] as const;
export type WipeRoad = (typeof WIPE_ROADS)[number];

const EVERY_ROAD: readonly WipeRoad[] = WIPE_ROADS;
/** The account or the node changes: what was theirs does not pass to the next one. */
const NEW_OWNER: readonly WipeRoad[] = ['logout', 'lostSession', 'nodeChange'];

/**
 * Every kind, in the order a wipe drops it, with its roads: the microphone and the call first,
 * the crypto service's memory after everything that may still hold one of its files.
 */
export const WIPE_TABLE = {
  /** A voice recording under way. */
  recording: EVERY_ROAD,
  /** The held call (ringing or active): hung up at the core while the session can still say so. */
  call: EVERY_ROAD,
  /** The open preview of a document or an attachment. */
  preview: EVERY_ROAD,
  /** The vault's dialogs (share, details, move, rename, new folder) with what was typed in them. */
  vaultDialogs: EVERY_ROAD,
  /** The new-group dialog, its name and its members. */
  groupDialog: EVERY_ROAD,
  /** The contacts dialog, its search, its filter and its lines. */
  contactsDialog: EVERY_ROAD,
  /** The confirmation dialog, with the action it would run. */
  confirmation: EVERY_ROAD,
  /** Document openings and exports still running: their results are dropped. */
  vaultWork: EVERY_ROAD,
  /** Decrypted message texts, and the contents and names of opened attachments. */
  decryptedTexts: EVERY_ROAD,
  /** The composer's edit, and any text it took from a decrypted message. */
  composerDecrypted: EVERY_ROAD,
  /** The composer's own draft: it stays through a lock. */
  draft: NEW_OWNER,
  /** The selected conversation, which belongs to the node. */
  chatSelection: ['nodeChange'],
  /** The crypto service's memory: decrypted files, call keys, decryption keys in use. */
  cryptoBuffers: EVERY_ROAD,
  /** Every list fetched from the core (the document list's key names no account). */
  queryCache: NEW_OWNER,
} as const satisfies Record<string, readonly WipeRoad[]>;

export type WipeKind = keyof typeof WIPE_TABLE;
const WIPE_KINDS = Object.keys(WIPE_TABLE) as WipeKind[];

/** How each kind is dropped; given the road, for the few kinds that differ by it. */
export type WipeSteps = Record<WipeKind, (road: WipeRoad) => void>;

const dropsOn = (kind: WipeKind, road: WipeRoad): boolean => (WIPE_TABLE[kind] as readonly WipeRoad[]).includes(road);

/** Runs the steps of one road in the table's order; a step that throws does not stop the rest. */
export function runWipe(road: WipeRoad, steps: WipeSteps, report: (kind: WipeKind, err: unknown) => void = defaultReport): void {
  for (const kind of WIPE_KINDS) {
    if (!dropsOn(kind, road)) continue;
    try {
      steps[kind](road);
    } catch (err) {
      report(kind, err);
    }
  }
}

function defaultReport(kind: WipeKind, err: unknown): void {
  console.error(`wipe: ${kind} failed`, err);
}

/** The wipe as a stable function over the latest steps (each render hands in fresh ones). */
export function useWipe(steps: WipeSteps): (road: WipeRoad) => void {
  const latest = useRef(steps);
  latest.current = steps;
  return useCallback((road: WipeRoad) => runWipe(road, latest.current), []);
}

export interface HeldCallSteps {
  /** The call the App holds (ringing or active), if any. */
  heldCall: () => { id: string } | null;
  /** This node's id, or the empty text. */
  nodeId: () => string;
  hangup: (callId: string, nodeId: string) => Promise<unknown>;
  clearCall: () => void;
}

/**
 * Hangs the held call up at the core without waiting and lets it go. The request is sent at
 * once, with the session's token as it is now, so a logout may clear the token right after.
 */
export function hangUpHeldCall(s: HeldCallSteps): void {
  const call = s.heldCall();
  const nodeId = s.nodeId();
  if (call && nodeId) fireAndForget(() => s.hangup(call.id, nodeId));
  s.clearCall();
}
