// Saving a decrypted file: a temporary download link on its in-memory object URL. Inside the
// desktop shell the shell writes the file into the user's download folder and reports the
// outcome with an event: a saved file is announced with its name and folder, a failure is shown
// with its cause.

import { useEffect, useRef } from 'react';
import { invokeNative, isNativeShell, listenNativeEvent, type Unsubscribe } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';
import { fireAndForget } from '../ui/bestEffort';

export const DOWNLOAD_EVENT = 'vl://download';

/** What the shell reports when a download ends. */
export interface DownloadOutcome {
  ok: boolean;
  /** The saved file's name in the download folder (on success). */
  name?: string;
  /** The folder it was saved in (on success). */
  folder?: string;
  /** Why it failed (on failure). */
  error?: string;
}

export function saveDecryptedFile(blobUrl: string, downloadName: string): void {
  const link = document.createElement('a');
  link.href = blobUrl;
  link.download = downloadName;
  link.rel = 'noopener';
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
  }
}

export interface DownloadWatch {
  saved: (name: string, folder: string) => void;
  failed: (text: string) => void;
}

/** Follows every download of the shell to its end; returns the unsubscribe (nothing outside the shell). */
export async function watchDownloads(watch: DownloadWatch): Promise<Unsubscribe | null> {
  if (!isNativeShell()) return null;
  return listenNativeEvent<DownloadOutcome>(DOWNLOAD_EVENT, (event) => {
    const outcome = event.payload;
    if (!outcome) return;
    if (outcome.ok === false) watch.failed(outcome.error || 'Error');
    else if (outcome.ok === true) watch.saved(outcome.name ?? '', outcome.folder ?? '');
  });
}

/** The line that says where an export was written. */
export function savedText(texts: Pick<UiTexts, 'exportSavedBody'>, name: string, folder: string): string {
  // One pass, so that a name holding "{folder}" stays as it is.
  return texts.exportSavedBody.replace(/\{(name|folder)\}/g, (_, key: string) => (key === 'name' ? name : folder));
}

/** Follows every download of the shell while the calling component is mounted; the latest `watch` is told. */
export function useDownloadWatch(watch: DownloadWatch): void {
  const current = useRef(watch);
  current.current = watch;
  useEffect(() => {
    let live = true;
    let stop: Unsubscribe | null = null;
    watchDownloads({
      saved: (name, folder) => live && current.current.saved(name, folder),
      failed: (text) => live && current.current.failed(text),
    }).then(
      (unsubscribe) => {
        if (live) stop = unsubscribe;
        else void unsubscribe?.();
      },
      () => undefined,
    );
    return () => {
      live = false;
      void stop?.();
    };
  }, []);
}

/** Tells the user, with a desktop notification, where an export was written. */
export function announceSaved(texts: Pick<UiTexts, 'exportSavedTitle' | 'exportSavedBody'>, name: string, folder: string): void {
  fireAndForget(() => invokeNative('send_native_notification', { title: texts.exportSavedTitle, body: savedText(texts, name, folder) }));
}

/** The origin of the web view's PDF viewer, the frame that shows a PDF preview. */
export const PDF_VIEWER_ORIGIN = 'webkit-pdfjs-viewer://pdfjs';
/** What the PDF viewer's Save button posts to the page inside the shell (the shell sets it so). */
export const PDF_VIEWER_SAVE = 'velmora:pdf-viewer-save';

/** Calls `save` for each press of the PDF viewer's Save button; returns the unsubscribe. */
export function onPdfViewerSave(save: () => void, win: Pick<Window, 'addEventListener' | 'removeEventListener'> = window): () => void {
  const listener = (event: Event) => {
    const message = event as MessageEvent;
    if (message.origin === PDF_VIEWER_ORIGIN && message.data === PDF_VIEWER_SAVE) save();
  };
  win.addEventListener('message', listener);
  return () => win.removeEventListener('message', listener);
}
