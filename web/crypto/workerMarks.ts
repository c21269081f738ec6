// The marks of an envelope's steps (see step in pqcPrimitives.ts) that a crypto worker sets in its
// own timeline, carried to the page's, where the vault benchmark reads them.

const MARK = 'velmora-envelope:';

/** The worker's own marks of the envelope's steps (see step), as times since the epoch; cleared. */
export function takeMarks(): Array<[string, number]> {
  const perf = globalThis.performance;
  if (typeof perf?.getEntriesByType !== 'function') return [];
  const marks = perf.getEntriesByType('mark').filter((m) => m.name.startsWith(MARK));
  for (const m of marks) perf.clearMarks(m.name);
  return marks.map((m) => [`worker-${m.name.slice(MARK.length)}`, perf.timeOrigin + m.startTime]);
}

/** Puts a worker's marks into this thread's timeline, for the vault benchmark. */
export function putMarks(marks: Array<[string, number]> | undefined): void {
  const perf = globalThis.performance;
  if (!marks || typeof perf?.mark !== 'function') return;
  for (const [name, at] of marks) {
    try {
      perf.mark(`${MARK}${name}`, { startTime: at - perf.timeOrigin });
    } catch {
      // a timeline that takes no given times
    }
  }
}
