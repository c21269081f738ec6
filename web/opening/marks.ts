// The benchmarks' marks in the page's timeline: the steps of a document's opening (read by
// bench/vault-open.bench.mjs) and the moment the crypto workers are ready (read by the chat's
// benchmark and desktop test). A crypto worker sets its steps in its own timeline; they travel
// to the page's with the worker's replies, beside what the replies carry.

const STEP = 'velmora-envelope:';
const WORKERS_READY = 'velmora-crypto-workers:ready';

/** The steps a worker took, as names and times since the epoch. */
export type WorkerMarks = Array<[string, number]>;

/** Marks a step of a document's opening. */
export const step = (name: string) => globalThis.performance?.mark?.(`${STEP}${name}`);

/** Marks that every crypto worker has answered its first request. */
export const workersReady = () => globalThis.performance?.mark?.(WORKERS_READY);

/** The worker's own marks of the opening's steps (see step), as times since the epoch; cleared. */
export function takeMarks(): WorkerMarks {
  const perf = globalThis.performance;
  if (typeof perf?.getEntriesByType !== 'function') return [];
  const marks = perf.getEntriesByType('mark').filter((m) => m.name.startsWith(STEP));
  for (const m of marks) perf.clearMarks(m.name);
  return marks.map((m) => [`worker-${m.name.slice(STEP.length)}`, perf.timeOrigin + m.startTime]);
}

/** Puts a worker's marks into this thread's timeline. */
export function putMarks(marks: WorkerMarks | undefined): void {
  const perf = globalThis.performance;
  if (!marks || typeof perf?.mark !== 'function') return;
  for (const [name, at] of marks) {
    try {
      perf.mark(`${STEP}${name}`, { startTime: at - perf.timeOrigin });
    } catch {
      // a timeline that takes no given times
    }
  }
}
