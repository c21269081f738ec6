// The in-memory preview of a decrypted document or chat attachment. Only images, PDF files and
// audio are rendered; text kinds, HTML and SVG included, show as plain text, never as markup.
// The PDF frame's object carries exactly the type application/pdf whatever its bytes and its
// stored type's parameters are (the crypto service types the object of every file whose type's
// essence is application/pdf that way, and that essence is what chooses this kind), so the web view
// shows it only through its own PDF viewer and never parses it as a page: no script of the file
// runs with the page's origin. (A sandboxed frame would have an opaque origin, and the viewer
// could then no longer read the page's in-memory object.)

import { useEffect, useMemo, useState } from 'react';
import { Download, FileCheck2, ShieldCheck, X } from 'lucide-react';
import { mimeEssence } from '../shown';
import type { DecryptedFile } from '../crypto/pqcCrypto';
import type { UiTexts } from '../i18n';
import { onPdfViewerSave, saveDecryptedFile } from './downloads';

export type PreviewKind = 'image' | 'pdf' | 'text' | 'audio' | 'generic';

/** How a file shows, by its type; markup types (SVG, HTML, XML) only ever as text. */
export function previewKind(mimeType: string | null | undefined): PreviewKind {
  const type = mimeEssence(mimeType);
  if (type === 'image/svg+xml') return 'text';
  if (type.startsWith('image/')) return 'image';
  if (type === 'application/pdf') return 'pdf';
  if (type.startsWith('text/')) return 'text';
  if (type.startsWith('audio/')) return 'audio';
  return 'generic';
}

/** Size in KB for the preview's captions: at least 1. */
export const previewKb = (size: number) => Math.max(1, Math.round((size || 0) / 1024));

const utf8 = new TextDecoder('utf-8', { fatal: false });

function TextBody({ bytes }: { bytes: Uint8Array }) {
  const text = useMemo(() => utf8.decode(bytes), [bytes]);
  return (
    <pre className="h-full overflow-auto whitespace-pre-wrap break-words rounded-lg bg-slate-950 p-4 font-mono text-sm text-slate-200" data-testid="preview-text">
      {text}
    </pre>
  );
}

/** The URL of the file's in-memory object, asked for only when `needed`; null until it is made. */
function useObjectUrl(file: DecryptedFile | null, needed: boolean): string | null {
  const [made, setMade] = useState<{ file: DecryptedFile; url: string } | null>(null);
  useEffect(() => {
    if (!file || !needed) return;
    let live = true;
    // A file wiped meanwhile has no URL; the preview goes with it.
    file.objectUrl().then((url) => live && setMade({ file, url }), () => undefined);
    return () => {
      live = false;
    };
  }, [file, needed]);
  return made?.file === file ? made.url : null;
}

/** Writes the shown file to disk under its name, cleaned when the file was opened (the shell's export). */
function exportShown(file: DecryptedFile): void {
  void file.objectUrl().then((made) => saveDecryptedFile(made, file.filename), () => undefined);
}

/** Kinds shown from the file's in-memory object rather than from its bytes. */
const FROM_OBJECT: ReadonlySet<PreviewKind> = new Set(['image', 'pdf', 'audio']);

export function DocumentPreviewModal({ texts, preview, onClose }: { texts: UiTexts; preview: DecryptedFile | null; onClose: () => void }) {
  const kind = previewKind(preview?.mimeType);
  const url = useObjectUrl(preview, FROM_OBJECT.has(kind));
  // The PDF viewer's own Save button exports as the export button does.
  useEffect(() => (preview && kind === 'pdf' ? onPdfViewerSave(() => exportShown(preview)) : undefined), [preview, kind]);
  if (!preview) return null;
  const name = preview.filename;
  const kb = previewKb(preview.size);
  let body;
  switch (kind) {
    case 'image':
      body = (
        <div className="flex h-full items-center justify-center">
          {url && <img src={url} alt={name} className="max-h-full max-w-full object-contain" data-testid="preview-image" />}
        </div>
      );
      break;
    case 'pdf':
      body = (
        url && (
          <iframe
            src={url}
            title={name}
            referrerPolicy="no-referrer"
            className="h-full w-full rounded-lg bg-white"
            data-testid="preview-pdf"
          />
        )
      );
      break;
    case 'text':
      body = <TextBody bytes={preview.bytes} />;
      break;
    case 'audio':
      body = (
        <div className="flex h-full flex-col items-center justify-center gap-4 text-slate-300">
          <FileCheck2 className="h-14 w-14 text-emerald-400" aria-hidden />
          <div className="font-medium">{name}</div>
          {url && <audio src={url} controls autoPlay data-testid="preview-audio" />}
          <p className="text-sm text-slate-400">
            {texts.protectedAudioRam} ({kb} KB)
          </p>
        </div>
      );
      break;
    default:
      body = (
        <div className="flex h-full flex-col items-center justify-center gap-4 text-center text-slate-300" data-testid="preview-generic">
          <FileCheck2 className="h-14 w-14 text-emerald-400" aria-hidden />
          <div className="font-medium">{name}</div>
          <p className="max-w-lg text-sm text-slate-400">
            {texts.shaVerifiedDesc} ({kb} KB)
          </p>
        </div>
      );
  }
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-6 backdrop-blur-md" data-testid="preview-modal">
      <div className="flex h-[88vh] w-full max-w-5xl flex-col rounded-2xl border border-slate-700 bg-slate-900 shadow-2xl">
        <div className="flex items-center justify-between gap-4 border-b border-slate-800 px-5 py-3">
          <div className="flex min-w-0 items-center gap-3">
            <ShieldCheck className="h-6 w-6 shrink-0 text-emerald-400" aria-hidden />
            <div className="min-w-0">
              <div className="truncate font-semibold text-slate-100" data-testid="preview-name">{name}</div>
              <div className="truncate text-xs text-slate-400">
                {texts.decryptedInRamSub} · SHA-256: {preview.sha256.slice(0, 24)}…
              </div>
            </div>
          </div>
          <div className="flex shrink-0 gap-2">
            <button
              type="button"
              onClick={() => exportShown(preview)}
              data-testid="preview-export"
              className="inline-flex items-center gap-2 rounded-lg border border-sky-500/40 bg-sky-500/10 px-3 py-2 text-sm text-sky-300 hover:bg-sky-500/20"
            >
              <Download className="h-4 w-4" aria-hidden />
              {texts.exportToDiskBtn}
            </button>
            <button type="button" onClick={onClose} aria-label="close" data-testid="preview-close" className="rounded-lg p-2 text-slate-400 hover:bg-slate-800">
              <X className="h-5 w-5" aria-hidden />
            </button>
          </div>
        </div>
        <div className="min-h-0 flex-1 p-4">{body}</div>
      </div>
    </div>
  );
}
