// The approval modal of the Velward quorum: shows the first pending request, proves the user's
// presence locally, signs the core's vote transcript with this node's ML-DSA-65 key and sends it.

import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { CircleX, Clock, Fingerprint, KeyRound, LoaderCircle, ShieldAlert, ShieldCheck, X } from 'lucide-react';
import { signQuorumVote, type QuorumDecision, type QuorumRequest } from '../api/quorum';
import { authenticateBiometric, getVaultPinStatus, verifyVaultPin } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import type { Scope, ScopeNow } from '../sender/scope';
import { errorText, OWN_ONLY } from '../ui/errorText';
import { fillText, originText, proveLocalPresence, QUORUM_BANNER_MS, voteBanner, voteErrorText } from './quorumLogic';

export interface QuorumApprovalModalProps {
  visible: boolean;
  requests: QuorumRequest[];
  texts: UiTexts;
  onClose: () => void;
  /** A vote on this request went through. */
  onVoted: (request: QuorumRequest) => void;
  /**
   * The modal's scope, taken as a press or a PIN starts a vote: after a wipe that ended it, the
   * vote is not sent, and nothing of it lands.
   */
  scope: ScopeNow;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-2">
      <span className="w-32 shrink-0 text-slate-500">{label}</span>
      <span className="min-w-0 flex-1 text-slate-200">{children}</span>
    </div>
  );
}

/** Approve or reject: disabled while a local check or any vote runs; the running one turns a loader instead of its icon. */
function VoteButton(p: { decision: QuorumDecision; running: QuorumDecision | null; busy: boolean; onPress: (d: QuorumDecision) => Promise<void>; icon: ReactNode; label: string; className: string }) {
  return (
    <button
      type="button"
      disabled={p.busy}
      onClick={() => void p.onPress(p.decision)}
      data-testid={`quorum-${p.decision}`}
      className={`inline-flex items-center justify-center gap-2 rounded-lg px-3 py-2.5 text-sm font-semibold disabled:opacity-50 ${p.className}`}
    >
      {p.running === p.decision ? <LoaderCircle className="h-4 w-4 animate-spin" aria-hidden /> : p.icon}
      {p.label}
    </button>
  );
}

export function QuorumApprovalModal({ visible, requests, texts, onClose, onVoted, scope }: QuorumApprovalModalProps) {
  const request = requests[0];
  const [running, setRunning] = useState<QuorumDecision | null>(null);
  const [error, setError] = useState('');
  // The decision waiting for a PIN, bound to the request it was made on.
  const [pinWait, setPinWait] = useState<{ decision: QuorumDecision; requestId: string } | null>(null);
  // A local check (consent prompt or PIN) under way: one at a time, so a second press or a
  // second Enter neither opens another prompt nor spends another PIN try.
  const [checking, setChecking] = useState(false);
  const checkingRef = useRef(false);
  const [pin, setPin] = useState('');
  const [banner, setBanner] = useState('');
  const bannerTimer = useRef<ReturnType<typeof setTimeout>>();

  // Another request in front: its own form, without the last one's error or PIN (the banner stays).
  const requestId = request?.request_id;
  const firstId = useRef(requestId);
  firstId.current = requestId;
  useEffect(() => {
    setError('');
    setPinWait(null);
    setPin('');
  }, [requestId]);

  useEffect(() => () => clearTimeout(bannerTimer.current), []);

  if (!visible || !request) return null;

  // A decision counts only while the request it was made on is still the first one.
  const pinDecision = pinWait && pinWait.requestId === request.request_id ? pinWait.decision : null;
  const stillFirst = (target: QuorumRequest) => firstId.current === target.request_id;

  const oneCheck = async (check: () => Promise<void>) => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    try {
      await check();
    } finally {
      checkingRef.current = false;
      setChecking(false);
    }
  };

  const showBanner = (text: string) => {
    setBanner(text);
    clearTimeout(bannerTimer.current);
    bannerTimer.current = setTimeout(() => setBanner(''), QUORUM_BANNER_MS);
  };

  const vote = async (target: QuorumRequest, decision: QuorumDecision, biometricVerified: boolean, within: Scope) => {
    setRunning(decision);
    setError('');
    try {
      const reply = await within.held(signQuorumVote(target, decision, biometricVerified, within));
      showBanner(voteBanner(decision, reply, texts));
      setPinWait(null);
      setPin('');
      onVoted(target);
    } catch (err) {
      setError(voteErrorText(err, texts));
    } finally {
      setRunning(null);
    }
  };

  const press = (decision: QuorumDecision) =>
    oneCheck(async () => {
      const target = request;
      const within = scope();
      setError('');
      let proof;
      try {
        proof = await within.held(proveLocalPresence(target, decision, texts, { pinStatus: getVaultPinStatus, prompt: authenticateBiometric }));
      } catch (err) {
        if (stillFirst(target)) setError(errorText(err, OWN_ONLY, texts.quorumLocalAuthFailed, texts.coreUnreachable));
        return;
      }
      if (!stillFirst(target)) return;
      if (proof.kind === 'vote') await vote(target, decision, proof.biometricVerified, within);
      else if (proof.kind === 'pin') setPinWait({ decision, requestId: target.request_id });
      else setError(texts.quorumBioOrPinRequired);
    });

  const submitPin = (e: FormEvent) => {
    e.preventDefault();
    const typed = pin.trim();
    const decision = pinDecision;
    if (!decision || !typed) return;
    return oneCheck(async () => {
      const target = request;
      const within = scope();
      setError('');
      try {
        const result = await within.held(verifyVaultPin(typed));
        if (!stillFirst(target)) return;
        if (!result.valid) {
          setError(fillText(texts.quorumPinInvalid, { remaining: result.remaining_attempts }));
          return;
        }
      } catch (err) {
        if (stillFirst(target)) setError(errorText(err, OWN_ONLY, texts.quorumPinVerifyError, texts.coreUnreachable));
        return;
      }
      await vote(target, decision, true, within);
    });
  };

  const busy = running !== null || checking;
  return (
    <div className="fixed inset-0 z-[70] flex items-center justify-center bg-black/70 p-4" data-testid="quorum-modal">
      <div className="max-h-[92vh] w-full max-w-xl overflow-y-auto rounded-2xl border border-amber-500/40 bg-slate-950 p-6 shadow-2xl shadow-amber-950/30">
        <div className="mb-4 flex items-center justify-between gap-3">
          <span className="inline-flex items-center gap-2 rounded-full border border-amber-500/40 bg-amber-500/10 px-3 py-1 text-xs font-semibold text-amber-300" data-testid="quorum-badge">
            <ShieldAlert className="h-4 w-4" aria-hidden />
            {texts.quorumBadgePrefix} · {request.approvals_count ?? 0}/{request.required_approvals ?? 0} ({fillText(texts.quorumTotalSuffix, { total: request.total_approvers ?? 0 })})
          </span>
          <button type="button" onClick={onClose} className="rounded-lg p-1 text-slate-400 hover:bg-slate-800 hover:text-slate-100" aria-label="close" data-testid="quorum-close">
            <X className="h-5 w-5" aria-hidden />
          </button>
        </div>

        <h2 className="text-xl font-semibold text-slate-50" data-testid="quorum-policy">{request.policy_name}</h2>
        {request.policy_description && <p className="mt-1 text-sm text-slate-400">{request.policy_description}</p>}

        <div className="mt-4 space-y-2 rounded-xl border border-slate-800 bg-slate-900/70 p-4 text-sm">
          <Row label={texts.quorumOperationLabel}>{request.action_summary}</Row>
          <Row label={texts.quorumSignerNodeLabel}>{request.node_name}</Row>
          <Row label={texts.quorumOriginIpLabel}>{originText(request)}</Row>
          <Row label={texts.quorumExpiresLabel}>
            <span className="inline-flex items-center gap-1">
              <Clock className="h-3.5 w-3.5 text-amber-400" aria-hidden />
              {request.remaining_secs}s
            </span>
          </Row>
          <div className="pt-2">
            <div className="text-slate-500">{texts.quorumShaLabel}</div>
            <div className="break-all font-mono text-xs text-sky-300">{request.action_sha256}</div>
          </div>
        </div>

        <p className="mt-4 flex items-start gap-2 text-xs text-slate-400">
          <ShieldCheck className="h-4 w-4 shrink-0 text-emerald-400" aria-hidden />
          <span>
            {texts.quorumPqcInfoPrefix} <b className="text-slate-200">ML-DSA-65 (FIPS 204)</b> {texts.quorumPqcInfoSuffix}
          </span>
        </p>

        {error && <div className="mt-4 rounded-lg border border-red-500/40 bg-red-500/10 px-3 py-2 text-sm text-red-300" data-testid="quorum-error">{error}</div>}
        {banner && <div className="mt-4 rounded-lg border border-emerald-500/40 bg-emerald-500/10 px-3 py-2 text-sm text-emerald-300" data-testid="quorum-banner">{banner}</div>}

        {pinDecision ? (
          <form onSubmit={submitPin} className="mt-5 space-y-3" data-testid="quorum-pin-form">
            <label className="flex items-center gap-2 text-sm text-slate-300">
              <KeyRound className="h-4 w-4 text-amber-400" aria-hidden />
              {texts.quorumEnterPinPrompt}
            </label>
            <input
              type="password"
              name="quorumPin"
              autoFocus
              value={pin}
              onChange={(e) => setPin(e.target.value)}
              placeholder={texts.quorumPinPlaceholder}
              className="w-full rounded-lg border border-slate-700 bg-slate-950/70 px-3 py-2.5 text-sm text-slate-100 outline-none focus:border-amber-500"
            />
            <div className="flex gap-2">
              <button type="submit" disabled={busy} className="flex-1 rounded-lg bg-amber-500 px-3 py-2 text-sm font-semibold text-slate-950 disabled:opacity-50">
                {texts.quorumConfirmPinBtn}
              </button>
              <button type="button" disabled={checking} onClick={() => setPinWait(null)} className="rounded-lg border border-slate-700 px-3 py-2 text-sm text-slate-300 disabled:opacity-50">
                {texts.cancel}
              </button>
            </div>
          </form>
        ) : (
          <div className="mt-5 grid grid-cols-2 gap-3">
            <VoteButton decision="reject" running={running} busy={busy} onPress={press} icon={<CircleX className="h-4 w-4" aria-hidden />} label={texts.quorumRejectBtn}
              className="border border-red-500/50 bg-red-500/10 text-red-300" />
            <VoteButton decision="approve" running={running} busy={busy} onPress={press} icon={<Fingerprint className="h-4 w-4" aria-hidden />} label={texts.quorumApproveBtn}
              className="bg-emerald-500 text-slate-950" />
          </div>
        )}
      </div>
    </div>
  );
}
