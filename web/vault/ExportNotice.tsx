// The in-window notice of a written export: the desktop notification is not enough, since a
// desktop without a notification service shows nothing. It names the file and its folder for a
// while, over every screen and overlay of the shell, and goes with the shell at the lock.

import { useEffect, useState } from 'react';
import { FileCheck2 } from 'lucide-react';
import type { UiTexts } from '../i18n';
import { savedText, useDownloadWatch } from './downloads';

/** How long a notice stays, unless the next export replaces it first. */
export const EXPORT_NOTICE_MS = 8000;

interface Saved {
  name: string;
  folder: string;
}

export function ExportNotice({ texts }: { texts: Pick<UiTexts, 'exportSavedTitle' | 'exportSavedBody'> }) {
  const [saved, setSaved] = useState<Saved | null>(null);

  useDownloadWatch({ saved: (name, folder) => setSaved({ name, folder }), failed: () => undefined });

  useEffect(() => {
    if (!saved) return;
    const timer = setTimeout(() => setSaved(null), EXPORT_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [saved]);

  if (!saved) return null;
  return (
    <div
      role="status"
      data-testid="export-notice"
      className="fixed bottom-6 left-1/2 z-[60] flex max-w-[90vw] -translate-x-1/2 items-start gap-3 rounded-xl border border-emerald-500/40 bg-slate-900/95 px-4 py-3 text-sm text-slate-200 shadow-2xl"
    >
      <FileCheck2 className="mt-0.5 h-5 w-5 shrink-0 text-emerald-400" aria-hidden />
      <div className="min-w-0">
        <div className="font-semibold text-emerald-300">{texts.exportSavedTitle}</div>
        <div className="break-all" data-testid="export-notice-text">{savedText(texts, saved.name, saved.folder)}</div>
      </div>
    </div>
  );
}
