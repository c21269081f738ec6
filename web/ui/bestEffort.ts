// Steps whose failure nobody acts on, in the three ways the page runs them. Each name says what
// the caller gets back: the end of the step, nothing at all, or whether it worked.

/** Runs a step and waits for its end; a failure is swallowed and what follows goes on. */
export async function awaitIgnoringFailure(step: () => Promise<unknown>): Promise<void> {
  try {
    await step();
  } catch {
    // The next read finds whatever the step left.
  }
}

/** Starts a step without waiting for it; a failure, thrown at once or later, is dropped. */
export function fireAndForget(step: () => Promise<unknown>): void {
  try {
    step().catch(() => undefined);
  } catch {
    // Nothing waits for it.
  }
}

/** Runs a step and tells whether it succeeded; the failure itself is not passed on. */
export async function succeeded(step: () => Promise<unknown>): Promise<boolean> {
  try {
    await step();
    return true;
  } catch {
    return false;
  }
}
