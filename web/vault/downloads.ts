// Saving a decrypted file: a temporary download link on its in-memory object URL. Inside the
// desktop shell the shell writes the file into the user's download folder and reports the
// outcome with an event: a saved file is announced with its name and folder, a failure is shown
// with its cause.

import { invokeNative, isNativeShell, listenNativeEvent, type Unsubscribe } from '../bridge/nativeBridge';
import type { UiTexts } from '../i18n';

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

/** Tells the user, with a desktop notification, where an export was written. */
export function announceSaved(texts: Pick<UiTexts, 'exportSavedTitle' | 'exportSavedBody'>, name: string, folder: string): void {
  // One pass, so that a name holding "{folder}" stays as it is.
  const body = texts.exportSavedBody.replace(/\{(name|folder)\}/g, (_, key: string) => (key === 'name' ? name : folder));
  invokeNative('send_native_notification', { title: texts.exportSavedTitle, body }).catch(() => undefined);
}
