// Failed sign-ins counted per account and per client address over a sliding minute. A key with
// too many recent failures waits until the oldest of them leaves the window (at most a minute),
// so the right user is never kept out for long.

export interface ThrottleLimits {
  /** Failures of one account within the window before its sign-ins wait. */
  perAccount: number;
  /** Failures from one client address (over any accounts) within the window before it waits. */
  perAddress: number;
  windowMs: number;
}

export const LOGIN_LIMITS: ThrottleLimits = { perAccount: 5, perAddress: 20, windowMs: 60_000 };

export class LoginThrottle {
  private readonly failures = new Map<string, number[]>();

  constructor(
    private readonly now: () => number,
    private readonly limits: ThrottleLimits = LOGIN_LIMITS,
  ) {}

  private recent(key: string): number[] {
    const since = this.now() - this.limits.windowMs;
    const kept = (this.failures.get(key) ?? []).filter((at) => at > since);
    if (kept.length > 0) this.failures.set(key, kept);
    else this.failures.delete(key);
    return kept;
  }

  /** Milliseconds until a sign-in for this account from this address may be tried; 0 when now. */
  waitMs(account: string, address: string): number {
    let wait = 0;
    for (const [key, limit] of [[`a:${account}`, this.limits.perAccount], [`ip:${address}`, this.limits.perAddress]] as const) {
      const times = this.recent(key);
      if (times.length >= limit) wait = Math.max(wait, times[times.length - limit] + this.limits.windowMs - this.now());
    }
    return wait;
  }

  failed(account: string, address: string): void {
    for (const key of [`a:${account}`, `ip:${address}`]) this.failures.set(key, [...this.recent(key), this.now()]);
    // Keys whose failures have all left the window are dropped now and then.
    if (this.failures.size > 10_000) for (const key of [...this.failures.keys()]) this.recent(key);
  }

  /** A successful sign-in clears the account's count (not the address's). */
  succeeded(account: string): void {
    this.failures.delete(`a:${account}`);
  }
}
