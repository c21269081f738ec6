// The node page: profile and node identity, password change and account deletion.

import { useState, type FormEvent } from 'react';
import { Cpu, KeyRound, Trash2, Unlink } from 'lucide-react';
import { changePassword } from '../api/auth';
import type { NodeIdentity, SessionUser } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { DETAIL_ONLY, errorText } from '../ui/errorText';
import { Button, Card, MessageBox, TextField } from '../ui/ui';

export function NodePage({
  texts,
  user,
  identity,
  onUnlink,
  onDeleteAccount,
}: {
  texts: UiTexts;
  user: SessionUser;
  identity: NodeIdentity;
  onUnlink: () => void;
  onDeleteAccount: () => void;
}) {
  const t = texts;
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    setSuccess('');
    try {
      await changePassword(current, next, user.email);
      setSuccess(t.pwUpdatedSuccess);
      setCurrent('');
      setNext('');
    } catch (err) {
      setError(errorText(err, DETAIL_ONLY, 'Error', t.coreUnreachable));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mx-auto max-w-3xl space-y-6 p-8" data-testid="node-page">
      <Card>
        <h2 className="mb-4 flex items-center gap-2 text-lg font-semibold text-slate-50">
          <Cpu className="h-5 w-5 text-sky-400" aria-hidden />
          {t.nodeIdentityTitle}
        </h2>
        <dl className="space-y-3 text-sm">
          <div>
            <dt className="text-xs uppercase tracking-wide text-slate-500">{t.userAndNick}</dt>
            <dd className="text-slate-200">
              {user.fullName || user.email}
              {user.nickname && (
                <>
                  {' '}
                  <span className="font-mono text-sky-300">@{user.nickname}</span>
                </>
              )}
            </dd>
          </div>
          <div>
            <dt className="text-xs uppercase tracking-wide text-slate-500">Node ID</dt>
            <dd className="break-all font-mono text-slate-200" data-testid="node-id">
              {identity.id}
            </dd>
          </div>
          <div>
            <dt className="text-xs uppercase tracking-wide text-slate-500">{t.activeAlgos}</dt>
            <dd className="text-emerald-300">{t.activeAlgosValue}</dd>
          </div>
        </dl>
        <Button tone="amber" className="mt-5" onClick={onUnlink}>
          <Unlink className="h-4 w-4" aria-hidden />
          {t.unlinkNode}
        </Button>
      </Card>

      <Card>
        <h2 className="mb-4 flex items-center gap-2 text-lg font-semibold text-slate-50">
          <KeyRound className="h-5 w-5 text-sky-400" aria-hidden />
          {t.changePwTitle}
        </h2>
        <div className="mb-3 space-y-2">
          <MessageBox tone="success" text={success} testId="password-success" />
          <MessageBox tone="error" text={error} testId="password-error" />
        </div>
        <form className="space-y-3" onSubmit={submit} data-testid="password-form">
          <TextField texts={t} name="currentPassword" type="password" required autoComplete="current-password" placeholder={t.currentPw} value={current} onChange={(e) => setCurrent(e.target.value)} />
          <TextField texts={t} name="newPassword" type="password" required minLength={8} autoComplete="new-password" placeholder={t.newPw} value={next} onChange={(e) => setNext(e.target.value)} />
          <Button type="submit" disabled={busy}>
            {busy ? '...' : t.updatePwBtn}
          </Button>
        </form>
      </Card>

      <Card className="border-red-500/40">
        <h2 className="mb-2 flex items-center gap-2 text-lg font-semibold text-red-300">
          <Trash2 className="h-5 w-5" aria-hidden />
          {t.deleteAccountTitle}
        </h2>
        <p className="mb-4 text-sm text-slate-400">{t.deleteAccountDesc}</p>
        <Button tone="danger" onClick={onDeleteAccount}>
          {t.deleteAccountBtn}
        </Button>
      </Card>
    </div>
  );
}
