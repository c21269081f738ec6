// The scope of a piece of work: the session, or the part of it, that a request, a chain of
// requests, a loop over files or a transcription was started in. Whoever owns the scope ends it
// (the page's wipe, with the road it takes); from then on a request carrying it is not sent, and
// a reply to one sent before is handed to no one: the caller's await never resumes, so neither a
// late result, nor a failure, nor the next turn of a loop reaches what was wiped. Plain data, with
// nothing of the page: a worker may load this file too.

/** A promise that never settles: what an ended scope hands its caller. */
export function nowhere<T>(): Promise<T> {
  return new Promise<T>(() => undefined);
}

export class Scope {
  readonly #ending = new AbortController();
  #why: string | null = null;

  /** Aborted when the scope ends: a transfer under way stops with it. */
  get signal(): AbortSignal {
    return this.#ending.signal;
  }

  get ended(): boolean {
    return this.#ending.signal.aborted;
  }

  /** What ended the scope (the wipe's road), or null while it lives. */
  get endedBy(): string | null {
    return this.#why;
  }

  /** Ends the scope; a second end changes nothing. */
  end(why: string): void {
    if (this.ended) return;
    this.#why = why;
    this.#ending.abort();
  }

  /** Runs `then` with the reason when the scope ends; the returned function withdraws it. */
  onEnd(then: (why: string) => void): () => void {
    const run = () => then(this.#why ?? '');
    this.signal.addEventListener('abort', run, { once: true });
    return () => this.signal.removeEventListener('abort', run);
  }

  /** Settles as `work` does while the scope lives; never, once it has ended. */
  held<T>(work: Promise<T>): Promise<T> {
    if (this.ended) return nowhere();
    return work.then(
      (value) => (this.ended ? nowhere<T>() : value),
      (err) => (this.ended ? nowhere<T>() : Promise.reject(err)),
    );
  }
}

/** The scope as of now of one kind of work: taken when a piece of that work starts. */
export type ScopeNow = () => Scope;

/** The scope of one kind of work as of now: ending it starts the next one. */
export class ScopeSlot {
  #scope = new Scope();

  /** The scope as of each call (the same getter each time). */
  readonly now: ScopeNow = () => this.#scope;

  /** Ends the scope as of now with `why`; work started from now on takes a new one. */
  end(why: string): void {
    this.#scope.end(why);
    this.#scope = new Scope();
  }
}
