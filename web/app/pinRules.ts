// Rules of the PIN forms on the lock screen.

export const MAX_ATTEMPTS = 5;

/** What a PIN field keeps of typed text: digits only, at most eight. */
export function pinInput(typed: string): string {
  return typed.replace(/\D/g, '').slice(0, 8);
}

export type PinSetupError = 'pinDigitsError' | 'pinMismatchError';

/** The dictionary key of the set-up form's error, or null when the PIN may be stored. */
export function pinSetupError(pin: string, confirmation: string): PinSetupError | null {
  const p = pin.trim();
  if (!/^\d{6,8}$/.test(p)) return 'pinDigitsError';
  if (p !== confirmation.trim()) return 'pinMismatchError';
  return null;
}

/** Attempts left as shown from a PIN status: never below 1. */
export function remainingFromStatus(failedAttempts: number | undefined | null): number {
  return Math.max(1, MAX_ATTEMPTS - (failedAttempts ?? 0));
}

/** The nickname as checked with the core: trimmed, one leading "@" removed, lower case. */
export function nicknameForCheck(nickname: string): string {
  return nickname.trim().replace(/^@/, '').toLowerCase();
}
