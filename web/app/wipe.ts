// The page's one wipe: every kind of secret or state that it holds, each with the roads that drop
// it. The lock, logout, a session lost to a 401 that no re-login cured, and the node being
// forgotten each call it with their road; no other place keeps a list of what goes.
//
// Work belongs to the session it started in: each kind has a scope (sender/scope.ts), which the
// work that writes into the kind takes when it starts and hands to its requests. A road ends the
// scope of every kind it drops, before the kind's own step runs, and the kind gets a fresh one:
// a reply still on its way, the next request of a chain or the next turn of a loop then goes
// nowhere, whichever hook started it.

import { useCallback, useRef } from 'react';
import { ScopeSlot, type ScopeNow } from '../sender/scope';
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
  /** The contacts dialog, its search and its filter. */
  contactsDialog: EVERY_ROAD,
  /** The contacts dialog's result line, and the friend requests and answers whose outcome it shows. */
  contactsResult: EVERY_ROAD,
  /** The confirmation dialog, with the action it would run. */
  confirmation: EVERY_ROAD,
  /** Document openings and exports still running: their results are dropped. */
  vaultWork: EVERY_ROAD,
  /** Uploads under way: the batch's next file is not sent. They run on through a lock. */
  uploads: NEW_OWNER,
  /** The quorum modal's open flag: the lock only hides it. */
  quorumModal: NEW_OWNER,
  /** A dictation being transcribed: its text goes to no composer. Through a lock it reaches the draft. */
  transcription: NEW_OWNER,
  /** Messages, attachments and voice messages being sent: sent on through a lock, as the draft stays. */
  sends: NEW_OWNER,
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
  /** What the kinds above let go of, in the web view's memory: collected once the page has drawn without it. */
  webMemory: EVERY_ROAD,
} as const satisfies Record<string, readonly WipeRoad[]>;

export type WipeKind = keyof typeof WIPE_TABLE;
const WIPE_KINDS = Object.keys(WIPE_TABLE) as WipeKind[];

/** How each kind is dropped; given the road, for the few kinds that differ by it. */
export type WipeSteps = Record<WipeKind, (road: WipeRoad) => void>;

const dropsOn = (kind: WipeKind, road: WipeRoad): boolean => (WIPE_TABLE[kind] as readonly WipeRoad[]).includes(road);

/** The scope of each kind as of now: work that writes into a kind starts with its scope. */
export class WorkScopes {
  readonly #slots = new Map<WipeKind, ScopeSlot>();

  #slot(kind: WipeKind): ScopeSlot {
    let slot = this.#slots.get(kind);
    if (!slot) this.#slots.set(kind, (slot = new ScopeSlot()));
    return slot;
  }

  /** A getter of the kind's scope as of each call (the same one each time), for the hook whose work writes into it. */
  now(kind: WipeKind): ScopeNow {
    return this.#slot(kind).now;
  }

  /** Ends the kind's scope with the road; the kind's next work starts a new one. */
  end(kind: WipeKind, road: WipeRoad): void {
    this.#slot(kind).end(road);
  }
}

/**
 * Runs the steps of one road in the table's order, each after its kind's scope has ended; a step
 * that throws does not stop the rest.
 */
export function runWipe(
  road: WipeRoad,
  steps: WipeSteps,
  scopes: WorkScopes = new WorkScopes(),
  report: (kind: WipeKind, err: unknown) => void = defaultReport,
): void {
  for (const kind of WIPE_KINDS) {
    if (!dropsOn(kind, road)) continue;
    scopes.end(kind, road);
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

/** The page's scopes of work, one set for the page's life. */
export function useWorkScopes(): WorkScopes {
  const scopes = useRef<WorkScopes | null>(null);
  return (scopes.current ??= new WorkScopes());
}

/** The wipe as a stable function over the latest steps (each render hands in fresh ones). */
export function useWipe(steps: WipeSteps, scopes: WorkScopes): (road: WipeRoad) => void {
  const latest = useRef(steps);
  latest.current = steps;
  return useCallback((road: WipeRoad) => runWipe(road, latest.current, scopes), [scopes]);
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
