// Enrolment screen: makes this computer a node of the signed-in user.

import { useRef, useState, type FormEvent } from 'react';
import { Cpu, KeyRound, LoaderCircle, MailPlus, Monitor, RefreshCw } from 'lucide-react';
import { requestEnrollToken } from '../api/auth';
import { enrollNode } from '../api/enrollment';
import type { NodeIdentity, SessionUser } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { DETAIL_ONLY, errorText, FULL } from '../ui/errorText';
import { Button, CardHeader, CenteredCard, LogoutIconButton, MessageBox, TextField } from '../ui/ui';

export function EnrollScreen({
  texts,
  user,
  notice,
  onEnrolled,
  onLogout,
}: {
  texts: UiTexts;
  user: SessionUser;
  notice: string;
  /** Stores the new identity and makes it the App's. */
  onEnrolled: (identity: NodeIdentity) => Promise<void>;
  onLogout: () => void;
}) {
  const [token, setToken] = useState('');
  const [computerName, setComputerName] = useState('');
  const [enrolling, setEnrolling] = useState(false);
  const [resending, setResending] = useState(false);
  const resendRunning = useRef(false);
  const [error, setError] = useState('');
  const [info, setInfo] = useState('');

  const enrol = async (e: FormEvent) => {
    e.preventDefault();
    setEnrolling(true);
    setError('');
    setInfo('');
    try {
      const identity = await enrollNode(token, computerName, user.email, user.id);
      await onEnrolled(identity);
      setToken('');
    } catch (err) {
      setError(errorText(err, DETAIL_ONLY, texts.invalidEnrollTokenError, texts.coreUnreachable));
    } finally {
      setEnrolling(false);
    }
  };

  const resend = async () => {
    if (resendRunning.current) return;
    resendRunning.current = true;
    setResending(true);
    setError('');
    setInfo('');
    try {
      await requestEnrollToken();
      setInfo(texts.resendEnrollSuccess);
    } catch (err) {
      setError(errorText(err, FULL, 'Error', texts.coreUnreachable));
    } finally {
      resendRunning.current = false;
      setResending(false);
    }
  };

  return (
    <CenteredCard texts={texts} testId="enroll-screen">
      <CardHeader
        icon={<Cpu className="h-7 w-7" aria-hidden />}
        title={texts.enrollTitle}
        subtitle={texts.enrollSub}
        action={<LogoutIconButton label={texts.logout} onClick={onLogout} />}
      />

      <div className="mb-4 space-y-2">
        <MessageBox tone="notice" text={notice} testId="enroll-notice" />
        <MessageBox tone="success" text={info} testId="enroll-info" />
        <MessageBox tone="error" text={error} testId="enroll-error" />
      </div>

      <form className="space-y-3" onSubmit={enrol} data-testid="enroll-form">
        <TextField
          texts={texts}
          name="computerName"
          placeholder={texts.computerName}
          value={computerName}
          onChange={(e) => setComputerName(e.target.value)}
          icon={<Monitor className="h-4 w-4" />}
        />
        <TextField
          texts={texts}
          name="enrollToken"
          required
          autoComplete="off"
          spellCheck={false}
          placeholder={texts.enrollTokenPlaceholder}
          value={token}
          onChange={(e) => setToken(e.target.value)}
          icon={<KeyRound className="h-4 w-4" />}
          className="font-mono"
        />
        <Button type="submit" className="w-full" disabled={enrolling}>
          {enrolling && <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden />}
          {enrolling ? texts.enrollingBtn : texts.enrollBtn}
        </Button>
        <Button tone="ghost" className="w-full" onClick={resend} disabled={resending}>
          {resending ? <RefreshCw className="h-4 w-4 animate-spin" aria-hidden /> : <MailPlus className="h-4 w-4" aria-hidden />}
          {resending ? texts.resendingEnrollBtn : texts.resendEnrollBtn}
        </Button>
      </form>
    </CenteredCard>
  );
}
