// Sign-in screen: login and registration forms with the live nickname check.

import { useEffect, useState, type FormEvent } from 'react';
import { AtSign, KeyRound, LoaderCircle, Lock, Mail, ShieldCheck, User } from 'lucide-react';
import { checkNickname, registerAccount } from '../api/auth';
import type { LanguageCode, UiTexts } from '../i18n';
import { errorText, FULL, shownText } from '../ui/errorText';
import { LanguageSelect } from './LanguageSelect';
import { nicknameForCheck } from './pinRules';
import { Button, CardHeader, CenteredCard, cx, MessageBox, TextField } from '../ui/ui';

export const NICKNAME_CHECK_DELAY_MS = 350;

type Mode = 'login' | 'register';

export function SignInScreen({
  texts,
  language,
  onLanguage,
  onLogin,
}: {
  texts: UiTexts;
  language: LanguageCode;
  onLanguage: (code: LanguageCode) => void;
  /** Signs in; a failure rejects with the error the screen shows. */
  onLogin: (identifier: string, password: string) => Promise<void>;
}) {
  const [mode, setMode] = useState<Mode>('login');
  const [identifier, setIdentifier] = useState('');
  const [password, setPassword] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [nickname, setNickname] = useState('');
  const [nickAvailable, setNickAvailable] = useState<boolean | null>(null);
  const [nickChecking, setNickChecking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');

  useEffect(() => {
    if (mode !== 'register') return;
    const n = nicknameForCheck(nickname);
    if (n.length < 3) {
      setNickAvailable(null);
      setNickChecking(false);
      return;
    }
    let cancelled = false;
    setNickChecking(true);
    const timer = setTimeout(() => {
      checkNickname(n)
        .then(
          (reply) => !cancelled && setNickAvailable(typeof reply?.available === 'boolean' ? reply.available : null),
          () => !cancelled && setNickAvailable(null),
        )
        .finally(() => !cancelled && setNickChecking(false));
    }, NICKNAME_CHECK_DELAY_MS);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [nickname, mode]);

  const switchMode = (next: Mode) => {
    setMode(next);
    setError('');
    if (next === 'register') setSuccess('');
  };

  const submitLogin = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    setSuccess('');
    try {
      await onLogin(identifier, password);
    } catch (err) {
      setError(errorText(err, FULL, 'Errore durante il login', texts.coreUnreachable));
    } finally {
      setBusy(false);
    }
  };

  const submitRegister = async (e: FormEvent) => {
    e.preventDefault();
    if (nickAvailable === false) {
      setError(texts.nickTaken);
      return;
    }
    setBusy(true);
    setError('');
    setSuccess('');
    try {
      const reply = await registerAccount({ firstName, lastName, email: identifier, nickname, password });
      setSuccess(shownText(reply?.message) ?? texts.registerSuccessMsg);
      setMode('login');
    } catch (err) {
      setError(errorText(err, FULL, 'Error', texts.coreUnreachable));
    } finally {
      setBusy(false);
    }
  };

  const nickStatus = (() => {
    if (nickname.trim().length < 3) return null;
    if (nickChecking) return <p className="text-xs text-slate-400">{texts.checkingNick}</p>;
    if (nickAvailable === true) return <p className="text-xs text-emerald-400">{texts.nickAvailable}</p>;
    if (nickAvailable === false) return <p className="text-xs text-red-400">{texts.nickTaken}</p>;
    return null;
  })();

  return (
    <CenteredCard texts={texts} testId="signin-screen">
      <CardHeader
        icon={<ShieldCheck className="h-7 w-7" aria-hidden />}
        title="Velmora Desktop"
        subtitle="ML-KEM-768 · ML-DSA-65 Endpoint"
        action={<LanguageSelect value={language} onChange={onLanguage} label={texts.languageLabel} />}
      />

      <div className="mb-5 grid grid-cols-2 gap-1 rounded-lg border border-slate-800 bg-slate-950/60 p-1" role="tablist">
        {(['login', 'register'] as const).map((m) => (
          <button
            key={m}
            type="button"
            role="tab"
            aria-selected={mode === m}
            onClick={() => switchMode(m)}
            className={cx(
              'rounded-md py-2 text-sm font-medium transition',
              mode === m ? 'bg-sky-600 text-white shadow' : 'text-slate-400 hover:text-slate-200',
            )}
          >
            {m === 'login' ? texts.loginTab : texts.registerTab}
          </button>
        ))}
      </div>

      <div className="mb-4 space-y-2">
        <MessageBox tone="success" text={success} testId="signin-success" />
        <MessageBox tone="error" text={error} testId="signin-error" />
      </div>

      {mode === 'login' ? (
        <form className="space-y-3" onSubmit={submitLogin} data-testid="login-form">
          <TextField
            texts={texts}
            name="identifier"
            required
            autoComplete="username"
            placeholder={texts.emailOrNick}
            value={identifier}
            onChange={(e) => setIdentifier(e.target.value)}
            icon={<User className="h-4 w-4" />}
          />
          <TextField
            texts={texts}
            name="password"
            type="password"
            required
            autoComplete="current-password"
            placeholder={texts.password}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            icon={<KeyRound className="h-4 w-4" />}
          />
          <Button type="submit" className="w-full" disabled={busy}>
            {busy ? <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden /> : <Lock className="h-4 w-4" aria-hidden />}
            {busy ? texts.loggingIn : texts.loginBtn}
          </Button>
        </form>
      ) : (
        <form className="space-y-3" onSubmit={submitRegister} data-testid="register-form">
          <div className="grid grid-cols-2 gap-3">
            <TextField texts={texts} name="firstName" required placeholder={texts.firstName} value={firstName} onChange={(e) => setFirstName(e.target.value)} />
            <TextField texts={texts} name="lastName" required placeholder={texts.lastName} value={lastName} onChange={(e) => setLastName(e.target.value)} />
          </div>
          <TextField
            texts={texts}
            name="email"
            type="email"
            required
            autoComplete="email"
            placeholder={texts.yourEmail}
            value={identifier}
            onChange={(e) => setIdentifier(e.target.value)}
            icon={<Mail className="h-4 w-4" />}
          />
          <div className="space-y-1">
            <TextField
              texts={texts}
              name="nickname"
              required
              placeholder={texts.uniqueNick}
              value={nickname}
              onChange={(e) => setNickname(e.target.value)}
              icon={<AtSign className="h-4 w-4" />}
            />
            <div data-testid="nick-status">{nickStatus}</div>
          </div>
          <TextField
            texts={texts}
            name="password"
            type="password"
            required
            minLength={8}
            autoComplete="new-password"
            placeholder={texts.choosePassword}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            icon={<KeyRound className="h-4 w-4" />}
          />
          <p className="text-xs leading-relaxed text-slate-400">{texts.registerHint}</p>
          <Button type="submit" className="w-full" disabled={busy || nickAvailable === false}>
            {busy && <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />}
            {busy ? texts.sendingReq : texts.registerBtn}
          </Button>
        </form>
      )}
    </CenteredCard>
  );
}
