// The lock screen: first-time PIN set-up, and unlocking with the consent prompt or the PIN.

import { useEffect, useState, type FormEvent } from 'react';
import { AlertTriangle, Fingerprint, KeyRound, LoaderCircle, Lock, RefreshCw, ShieldCheck, Timer } from 'lucide-react';
import { authenticateBiometric, getVaultPinStatus, setVaultPin, verifyVaultPin } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { errorText, OWN_ONLY } from '../ui/errorText';
import { useCaretRest } from '../ui/caretRest';
import { useOwnFieldCheck, type CheckTexts } from '../ui/fieldCheck';
import { MAX_ATTEMPTS, pinInput, pinSetupError, remainingFromStatus } from './pinRules';
import { IDLE_CHOICES } from '../bridge/settings';
import { Button, CardHeader, CenteredCard, LogoutIconButton, MessageBox } from '../ui/ui';

/** Whether the PIN status has answered for the current session. */
export type PinStatusGate = 'pending' | 'failed' | 'open';

export interface LockScreenProps {
  texts: UiTexts;
  userEmail: string;
  nodeName: string;
  isLocked: boolean;
  needsPinSetup: boolean;
  idleMinutes: number;
  onChangeIdleMinutes: (minutes: number) => void;
  onUnlocked: () => void;
  onPinConfigured: () => void;
  onForceLogout: () => void;
  /** While the status is unknown or failed (and neither form applies), the vault stays covered. */
  statusGate?: PinStatusGate;
  statusError?: string;
  onRetryStatus?: () => void;
}

const PIN_FIELD_CLASS = 'w-full rounded-lg border border-slate-700 bg-slate-950/70 px-3 py-3 text-center font-mono text-2xl tracking-[0.5em] text-slate-100 placeholder-slate-600 outline-none transition focus:border-amber-400 focus:ring-2 focus:ring-amber-400/30';

/** A hidden-text PIN field that keeps digits only, at most eight. */
function PinField({ name, value, onChange, autoFocus, texts }: { name: string; value: string; onChange: (v: string) => void; autoFocus?: boolean; texts: CheckTexts }) {
  const checked = useOwnFieldCheck(texts);
  return (
    <input
      ref={checked}
      name={name}
      type="password"
      inputMode="numeric"
      autoComplete="off"
      required
      maxLength={8}
      autoFocus={autoFocus}
      placeholder="••••••"
      value={value}
      onChange={(e) => onChange(pinInput(e.target.value))}
      className={PIN_FIELD_CLASS}
    />
  );
}

/** The idle-lock choice; `label` gives the text of each choice. */
function IdleSelect({ value, onChange, label, className, ariaLabel }: { value: number; onChange: (m: number) => void; label: (m: number) => string; className: string; ariaLabel?: string }) {
  return (
    <select name="idleMinutes" aria-label={ariaLabel} value={value} onChange={(e) => onChange(Number(e.target.value))} className={className}>
      {IDLE_CHOICES.map((m) => (
        <option key={m} value={m}>
          {label(m)}
        </option>
      ))}
    </select>
  );
}

export function LockScreen(props: LockScreenProps) {
  const { texts, isLocked, needsPinSetup, onUnlocked, onPinConfigured, onForceLogout } = props;
  const [pin, setPin] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [consentAvailable, setConsentAvailable] = useState(false);
  const [remaining, setRemaining] = useState(MAX_ATTEMPTS);
  // A locked window is often left on screen for hours: its PIN field's blinking caret would keep
  // the window drawing all that time.
  useCaretRest();

  // While the App's own PIN status check has failed the forms stay hidden; when it answers after
  // a retry, the form shows for the first time and takes the status afresh.
  const statusFailed = props.statusGate === 'failed';

  useEffect(() => {
    if ((!isLocked && !needsPinSetup) || statusFailed) return;
    let cancelled = false;
    setPin('');
    setConfirmation('');
    setError('');
    (async () => {
      try {
        const status = await getVaultPinStatus();
        if (cancelled) return;
        setConsentAvailable(!!status.biometric_available);
        setRemaining(remainingFromStatus(status.failed_attempts));
        if (isLocked && !needsPinSetup && status.biometric_available) {
          setBusy(true);
          const ok = await authenticateBiometric(texts.biometricPrompt);
          setBusy(false);
          if (ok && !cancelled) onUnlocked();
        }
      } catch {
        setBusy(false);
      }
    })();
    return () => {
      cancelled = true;
    };
    // Runs when a form shows and when one of the two flags changes, not on every render.
  }, [isLocked, needsPinSetup, statusFailed]);

  const submitSetup = async (e: FormEvent) => {
    e.preventDefault();
    setError('');
    const problem = pinSetupError(pin, confirmation);
    if (problem) {
      setError(texts[problem]);
      return;
    }
    setBusy(true);
    try {
      await setVaultPin(pin.trim());
      setPin('');
      setConfirmation('');
      onPinConfigured();
    } catch (err) {
      setError(errorText(err, OWN_ONLY, texts.pinDigitsError, texts.coreUnreachable));
    } finally {
      setBusy(false);
    }
  };

  const submitUnlock = async (e: FormEvent) => {
    e.preventDefault();
    const typed = pin.trim();
    if (!typed) return;
    setError('');
    setBusy(true);
    try {
      const result = await verifyVaultPin(typed);
      if (result.valid) {
        setPin('');
        onUnlocked();
      } else if (result.wiped) {
        window.alert(texts.pinWipedAlert);
        onForceLogout();
      } else {
        setRemaining(result.remaining_attempts);
        setPin('');
        setError(`${texts.pinInvalidError} ${result.remaining_attempts}`);
      }
    } catch (err) {
      setError(errorText(err, OWN_ONLY, texts.pinInvalidError, texts.coreUnreachable));
    } finally {
      setBusy(false);
    }
  };

  const unlockWithConsent = async () => {
    setError('');
    setBusy(true);
    try {
      if (await authenticateBiometric(texts.biometricPrompt)) {
        setPin('');
        onUnlocked();
      } else {
        setError(texts.biometricFailedError);
      }
    } finally {
      setBusy(false);
    }
  };

  const header = (
    <CardHeader
      tone="amber"
      icon={<Lock className="h-7 w-7" aria-hidden />}
      title={texts.vaultLockedTitle}
      subtitle={<span data-testid="lock-owner">{props.nodeName ? `${props.nodeName} · ${props.userEmail}` : props.userEmail}</span>}
      action={<LogoutIconButton label={texts.logout} onClick={onForceLogout} />}
    />
  );

  if (needsPinSetup) {
    return (
      <CenteredCard wide texts={texts} testId="pin-setup-screen">
        <div className="mb-5 flex flex-col items-center text-center">
          <div className="mb-3 rounded-2xl border border-emerald-500/30 bg-emerald-500/10 p-3">
            <ShieldCheck className="h-9 w-9 text-emerald-400" aria-hidden />
          </div>
          <h1 className="text-xl font-semibold tracking-tight text-slate-50">{texts.endpointProtectionTitle}</h1>
          <p className="mt-1 text-sm text-sky-300/80">{texts.endpointProtectionSub}</p>
        </div>
        <div className="mb-4 rounded-lg border border-slate-800 bg-slate-950/60 p-3 text-xs leading-relaxed text-slate-400">
          {texts.endpointProtectionDesc}
        </div>
        <div className="mb-3">
          <MessageBox tone="error" text={error} testId="lock-error" />
        </div>
        <form className="space-y-4" onSubmit={submitSetup} data-testid="pin-setup-form">
          <label className="block space-y-1.5">
            <span className="text-xs font-medium text-slate-300">{texts.newPinLabel}</span>
            <PinField name="newPin" autoFocus value={pin} onChange={setPin} texts={texts} />
          </label>
          <label className="block space-y-1.5">
            <span className="text-xs font-medium text-slate-300">{texts.confirmPinLabel}</span>
            <PinField name="confirmPin" value={confirmation} onChange={setConfirmation} texts={texts} />
          </label>
          <label className="flex items-center justify-between gap-3 text-sm text-slate-300">
            <span className="flex items-center gap-2">
              <Timer className="h-4 w-4 text-slate-500" aria-hidden />
              {texts.autoLockIdleLabel}
            </span>
            <IdleSelect
              value={props.idleMinutes}
              onChange={props.onChangeIdleMinutes}
              label={(m) => `${m} ${m === 1 ? texts.minuteSingular : texts.minutesPlural}`}
              className="rounded-md border border-slate-700 bg-slate-950 px-2 py-1.5 text-sm text-slate-200 outline-none focus:border-sky-500"
            />
          </label>
          <Button type="submit" className="w-full" disabled={busy || pin.length < 6}>
            {busy && <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />}
            {busy ? texts.encryptingPinBtn : texts.enableProtectionBtn}
          </Button>
        </form>
      </CenteredCard>
    );
  }

  if (!isLocked || statusFailed) {
    // The PIN status has not answered yet, or failed: nothing of the vault is shown meanwhile. A
    // failure keeps its error and the retry even when a lock trigger fired in between, since the
    // unlock form cannot open a vault whose PIN status is unknown.
    return (
      <CenteredCard wide texts={texts} testId="pin-status-screen">
        {header}
        {props.statusGate === 'failed' ? (
          <div className="space-y-4">
            <div role="alert" className="flex items-start gap-2 rounded-lg border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-300" data-testid="lock-error">
              <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden />
              <span>{props.statusError}</span>
            </div>
            <Button tone="amber" className="w-full" onClick={props.onRetryStatus}>
              <RefreshCw className="h-4 w-4" aria-hidden />
              {texts.retryBtn}
            </Button>
          </div>
        ) : (
          <div className="flex justify-center py-6">
            <LoaderCircle className="h-8 w-8 animate-spin text-amber-400" aria-label="…" />
          </div>
        )}
      </CenteredCard>
    );
  }

  return (
    <CenteredCard wide texts={texts} testId="unlock-screen">
      {header}
      <p className="mb-4 text-sm leading-relaxed text-slate-400">{texts.vaultLockedDesc}</p>
      <div className="mb-3">
        <MessageBox tone="error" text={error} testId="lock-error" />
      </div>
      {consentAvailable && (
        <Button tone="ghost" className="mb-4 w-full" onClick={unlockWithConsent} disabled={busy}>
          <Fingerprint className="h-5 w-5 text-sky-400" aria-hidden />
          {busy ? texts.verifyingBioBtn : texts.unlockBioBtn}
        </Button>
      )}
      <form className="space-y-4" onSubmit={submitUnlock} data-testid="unlock-form">
        <label className="block space-y-1.5">
          <span className="flex items-center justify-between text-xs font-medium text-slate-300">
            <span className="flex items-center gap-1.5">
              <KeyRound className="h-3.5 w-3.5 text-slate-500" aria-hidden />
              {texts.endpointPinLabel}
            </span>
            <span className="text-slate-400" data-testid="remaining-attempts">
              {texts.remainingAttemptsLabel} {remaining}/5
            </span>
          </span>
          <PinField name="pin" autoFocus value={pin} onChange={setPin} texts={texts} />
        </label>
        <Button type="submit" tone="primary" className="w-full" disabled={busy || pin.length < 6}>
          {busy ? <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden /> : <Lock className="h-4 w-4" aria-hidden />}
          {texts.unlockWithPinBtn}
        </Button>
      </form>
      <div className="mt-6 flex items-center justify-between gap-3 border-t border-slate-800 pt-4 text-xs text-slate-500">
        <span>{texts.quickLockHint}</span>
        <IdleSelect
          ariaLabel={texts.autoLockIdleLabel}
          value={props.idleMinutes}
          onChange={props.onChangeIdleMinutes}
          label={(m) => `Timer: ${m} min`}
          className="rounded-md border border-slate-700 bg-slate-950 px-2 py-1 text-xs text-slate-300 outline-none focus:border-sky-500"
        />
      </div>
    </CenteredCard>
  );
}
