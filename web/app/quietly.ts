// Store steps whose failure must not stop what follows.

/** Runs a store step whose failure must not stop what follows. */
export async function quietly(step: () => Promise<unknown>): Promise<void> {
  try {
    await step();
  } catch {
    // Store failures are not shown; the next read finds whatever is left.
  }
}
