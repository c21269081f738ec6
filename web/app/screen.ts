// Which of the five screens the window shows.

export type Screen = 'loading' | 'signin' | 'enrol' | 'lock' | 'shell';

export interface ScreenInputs {
  loading: boolean;
  hasSession: boolean;
  hasIdentity: boolean;
  locked: boolean;
  needsPinSetup: boolean;
  /** The vault PIN status has answered for the current access token. */
  pinStatusKnown: boolean;
}

export function chooseScreen(s: ScreenInputs): Screen {
  if (s.loading) return 'loading';
  if (!s.hasSession) return 'signin';
  if (!s.hasIdentity) return 'enrol';
  // Until the PIN status has answered for this session the vault stays covered: a slow or
  // failing status call must never leave the shell open.
  if (s.needsPinSetup || s.locked || !s.pinStatusKnown) return 'lock';
  return 'shell';
}
