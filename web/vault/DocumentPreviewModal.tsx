// The in-memory preview of a decrypted file (minimal: its name and a close button).

import { X } from 'lucide-react';
import type { DecryptedFile } from '../crypto/pqcCrypto';

export function DocumentPreviewModal({ preview, onClose }: { preview: DecryptedFile | null; onClose: () => void }) {
  if (!preview) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/70 p-6" data-testid="document-preview">
      <div className="flex w-full max-w-lg items-center gap-3 rounded-2xl border border-sky-500/30 bg-slate-950 p-5">
        <span className="flex-1 truncate text-sm text-slate-100" data-testid="preview-filename">
          {preview.filename}
        </span>
        <button type="button" aria-label="close" data-testid="preview-close" onClick={onClose} className="text-slate-400 hover:text-white">
          <X className="h-5 w-5" aria-hidden />
        </button>
      </div>
    </div>
  );
}
