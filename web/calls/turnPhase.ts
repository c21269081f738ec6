// In a one-to-one call each side exchanges its frame with the core once a turn, in one request
// that both sends and receives. A frame waits in the core until the listener's next request takes
// it, so how the two loops' turns fall against each other decides the wait in each direction: with
// the turns half a turn apart each direction waits 120 ms; with the callee's request shortly
// before the caller's, the core keeps the callee's request open until the caller's frame arrives
// and answers it with that frame, and the caller's request finds the callee's frame a few ms old.
//
// The answering side therefore times its turns against the caller's, using nothing but how long
// its own requests take:
// - kept open clearly longer than an exchange takes (the core waited for the caller's frame): the
//   next turn comes later, so that its request goes out a little before the caller's frame;
// - otherwise a search: the next turns come a step earlier each until a request is kept open, and
//   that one shows where the caller's frame comes. A request answered at once may have found a
//   caller's frame that waited up to a whole turn, which no timing shows; within one turn's worth
//   of steps a request goes out before the caller's frame. A search starts with the first frames
//   of the call, after the caller's frames stopped for a while or this page was held up, when
//   most recent requests were answered at once, and as a probe every few turns all the same,
//   since under load a request answered at once may take as long as one that waited a little. A core that never
//   keeps requests open ends a search after a turn's worth of steps; no more searches are made
//   then until a request is kept open after all.

/** A request that took longer than this was kept open by the core, waiting for the caller. */
export const KEPT_OPEN_MS = 45;
/** Where a kept-open request should end up: its time with this little wait left. */
export const TARGET_MS = 15;
/** A request that took less was most likely answered at once. */
export const AT_ONCE_MS = 12;
/** Of the last `RECENT` requests, this many answered at once start a search. */
export const QUICK_TO_SEARCH = 3;
export const RECENT = 4;
/** A step of the search. */
export const STEP_MS = 40;
/** Turns after which a probe is made all the same. */
export const PROBE_EVERY = 16;
/** One media turn: the core keeps a request open for less. */
const TURN_MS = 240;
/** A search covers a whole turn. */
export const SEARCH_LIMIT_MS = TURN_MS + STEP_MS;

export class TurnPhase {
  private recent: number[] = [];
  private sinceProbe = 0;
  /** How far the running search has moved the turns; -1 while none runs. */
  private searched = -1;
  private gaveUp = false;
  /** The caller's frames stopped, or this page was held up: where they come may have moved. */
  private disturbed = true;

  /** This page was held up (a turn's tick came a whole turn late). */
  heldUp(): void {
    this.disturbed = true;
  }

  /**
   * Called after each turn's request with the time it took and whether the reply had frames;
   * answers how far to move the next turn (ms; negative: earlier).
   */
  afterReply(tookMs: number, gotFrames: boolean): number {
    // No frames: the caller is muted, silent or gone for now. Longer than a turn: the page itself
    // was held up (or the network), not the core waiting. Neither says where the caller's turns are.
    if (!gotFrames || !(tookMs >= 0) || tookMs >= TURN_MS) {
      this.disturbed = true;
      return 0;
    }
    if (tookMs > KEPT_OPEN_MS) {
      this.disturbed = false;
      this.searched = -1;
      this.gaveUp = false;
      this.sinceProbe = 0;
      this.recent = [];
      return tookMs - TARGET_MS;
    }
    // A search goes on until a request is kept open.
    if (this.searched >= 0) return this.step();
    if (this.gaveUp) return 0;
    this.recent = [...this.recent.slice(1 - RECENT), tookMs];
    const quick = this.recent.filter((t) => t < AT_ONCE_MS).length;
    if (!this.disturbed && quick < QUICK_TO_SEARCH && ++this.sinceProbe < PROBE_EVERY) return 0;
    this.disturbed = false;
    this.searched = 0;
    return this.step();
  }

  private step(): number {
    this.sinceProbe = 0;
    this.recent = [];
    if (this.searched >= SEARCH_LIMIT_MS) {
      // A whole turn searched without one request kept open: this core answers at once.
      this.searched = -1;
      this.gaveUp = true;
      return 0;
    }
    this.searched += STEP_MS;
    return -STEP_MS;
  }
}
