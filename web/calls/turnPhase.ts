// In a one-to-one call each side exchanges its frame with the core once a turn, in one request
// that both sends and receives. A frame waits in the core until the listener's next request takes
// it, so how the two loops' turns fall against each other decides the wait in each direction: with
// the turns half a turn apart each direction waits 120 ms; with the callee's request shortly
// before the caller's, the core keeps the callee's request open until the caller's frame arrives
// and answers it with that frame, and the caller's request finds the callee's frame a few ms old.
//
// The answering side therefore times its turns against the caller's. Where the core numbers its
// frames in the reply (`last_seq`, the newest frame it holds), a reply tells which came first:
// - the caller's newest frame is the core's newest: this side's frame went in before it (early).
//   Two requests running kept open clearly longer than an exchange takes move the next turn
//   later, so that its request goes out a little before the caller's frame (not soon after a
//   late reply: that would soon be late again);
// - a frame came after the caller's newest, which can only be this side's own: the caller's frame
//   waited for this request (late). The next turns come a step earlier each until they are early.
//   A core that never keeps requests open is always late this way; after a whole turn's worth of
//   steps the turns stay where they are until a reply shows this side early after all.
// Every move changes how much audio one frame holds, which the other side hears as a small gap or
// cut, so nothing moves while the turns are in place: not while the caller is silent, not on a
// reply that says nothing of the order (a core that does not number its replies: the turns stay
// as they are, since how long a request took alone may be the network's doing).

import { TURN_MS } from './callLogic';

/** A request kept open this much longer than one answered at once, twice running, moves the turns. */
export const KEPT_OPEN_MS = 35;
/** Where a kept-open request should end up: this little wait left. */
export const TARGET_MS = 15;
/** A step of the search. */
export const STEP_MS = 40;
/** Until a request answered at once was seen, this is taken for what an exchange takes. */
export const FIRST_AT_ONCE_MS = 10;
/**
 * After a late reply the turns move no later for this many turns, then once by what the waits
 * showed meanwhile: under load the caller's frames come earlier or later by tens of ms, and turns
 * moved back towards them by a single wait would soon be late again.
 */
export const CALM_TURNS = 16;
/** Requests answered at once that say what an exchange takes now. */
const AT_ONCE_KEPT = 5;
/** A search covers a whole turn (the core keeps a request open for less). */
export const SEARCH_LIMIT_MS = TURN_MS + STEP_MS;

/** Where this side's frame went in against the caller's newest, as the reply shows it. */
export type Order = 'early' | 'late' | 'unknown';

/**
 * The order a reply shows: `sent` whether this request carried a frame, `newestSeq` the highest
 * sequence number among the reply's frames, `lastSeq` the core's newest (absent: unknown).
 */
export function orderOf(sent: boolean, newestSeq: number, lastSeq: unknown): Order {
  if (!sent || typeof lastSeq !== 'number' || !Number.isFinite(lastSeq) || !(newestSeq > 0)) return 'unknown';
  return lastSeq > newestSeq ? 'late' : 'early';
}

const middle = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export class TurnPhase {
  /** How long the last requests answered at once took, newest last. */
  private atOnce: number[] = [];
  /** How far the running search has moved the turns. */
  private searched = 0;
  private gaveUp = false;
  /** Early replies since the last late one. */
  private sinceLate = CALM_TURNS;
  /** The previous early reply's wait, when it was kept open. */
  private keptOpen: number | null = null;
  /** The waits of the early replies since the last late one, during the calm. */
  private calmWaits: number[] = [];

  /**
   * Called after each turn's request with the time it took, whether the reply had frames and the
   * order it shows; answers how far to move the next turn (ms; negative: earlier).
   */
  afterReply(tookMs: number, gotFrames: boolean, order: Order): number {
    // No frames: the caller is muted, silent or gone for now. Longer than a turn: the page itself
    // was held up (or the network), not the core waiting. Neither says where the caller's turns are.
    if (!gotFrames || !(tookMs >= 0) || tookMs >= TURN_MS || order === 'unknown') return 0;
    if (order === 'late') {
      this.atOnce = [...this.atOnce.slice(1 - AT_ONCE_KEPT), tookMs];
      this.sinceLate = 0;
      this.keptOpen = null;
      this.calmWaits = [];
      if (this.gaveUp) return 0;
      if (this.searched >= SEARCH_LIMIT_MS) {
        this.gaveUp = true;
        return 0;
      }
      this.searched += STEP_MS;
      return -STEP_MS;
    }
    this.searched = 0;
    this.gaveUp = false;
    const waited = tookMs - (this.atOnce.length ? middle(this.atOnce) : FIRST_AT_ONCE_MS);
    if (this.sinceLate < CALM_TURNS) {
      // The calm after a late reply: the turns stay, and the waits show where they landed. At its
      // end they go to the target once, by the middle wait, if that is longer.
      this.calmWaits.push(waited);
      if (++this.sinceLate < CALM_TURNS) return 0;
      const landed = middle(this.calmWaits);
      this.calmWaits = [];
      return landed > TARGET_MS ? landed - TARGET_MS : 0;
    }
    // In place: kept open twice running, clearly longer than an exchange takes: later, by the lesser wait.
    const before = this.keptOpen;
    this.keptOpen = waited > KEPT_OPEN_MS ? waited : null;
    if (before === null || this.keptOpen === null) return 0;
    this.keptOpen = null;
    return Math.min(before, waited) - TARGET_MS;
  }
}
