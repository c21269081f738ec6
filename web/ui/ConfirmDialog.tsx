// The page's one confirmation dialog.

import { AlertTriangle, X } from 'lucide-react';
import type { UiTexts } from '../i18n';
import type { Scope, ScopeNow } from '../sender/scope';
import { fireAndForget } from './bestEffort';
import { Button } from './ui';

export interface ConfirmRequest {
  title: string;
  message: string;
  confirmLabel?: string;
  /** The action, run in the scope it was confirmed in: its requests carry it. */
  onConfirm: (within: Scope) => Promise<void> | void;
}

export function ConfirmDialog({
  request,
  texts,
  onClose,
  scope,
}: {
  request: ConfirmRequest | null;
  texts: UiTexts;
  onClose: () => void;
  /** The scope a confirmed action starts in. */
  scope: ScopeNow;
}) {
  if (!request) return null;
  const confirm = () => {
    // The dialog goes first; the action then reports its own errors.
    const action = request.onConfirm;
    const within = scope();
    onClose();
    fireAndForget(() => Promise.resolve().then(() => action(within)));
  };
  return (
    <div className="fixed inset-0 z-40 overflow-y-auto bg-black/70 backdrop-blur-sm" data-testid="confirm-dialog">
      <div className="flex min-h-full items-center justify-center p-4">
      <div role="dialog" aria-modal="true" aria-labelledby="confirm-title" className="w-full max-w-md rounded-2xl border border-red-500/50 bg-slate-900 p-6 shadow-2xl">
        <div className="mb-3 flex items-start justify-between gap-3">
          <h2 id="confirm-title" className="flex items-center gap-2 text-lg font-semibold text-red-300">
            <AlertTriangle className="h-5 w-5" aria-hidden />
            {request.title}
          </h2>
          <button type="button" onClick={onClose} aria-label={texts.cancel} className="rounded-md p-1 text-slate-400 hover:bg-slate-800 hover:text-slate-200">
            <X className="h-5 w-5" />
          </button>
        </div>
        <p className="mb-6 text-sm leading-relaxed text-slate-300">{request.message}</p>
        <div className="flex gap-3">
          <Button tone="ghost" className="flex-1" onClick={onClose}>
            {texts.cancel}
          </Button>
          <Button tone="danger" className="flex-1" onClick={confirm} data-testid="confirm-ok">
            {request.confirmLabel || texts.confirmActionBtn}
          </Button>
        </div>
      </div>
      </div>
    </div>
  );
}
