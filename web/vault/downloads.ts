// Saving a decrypted file: a temporary download link on its in-memory object URL. Inside the
// desktop shell the shell writes the file into the user's download folder and reports the
// outcome with an event; a failure is shown to the user.

import { isNativeShell, listenNativeEvent, type Unsubscribe } from '../bridge/nativeBridge';

export const DOWNLOAD_EVENT = 'vl://download';

/** What the shell reports when a download ends. */
export interface DownloadOutcome {
  ok: boolean;
  /** The saved file's name in the download folder (on success). */
  name?: string;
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

/** Shows every failed download of the shell; returns the unsubscribe (nothing outside the shell). */
export async function watchDownloads(onFailure: (text: string) => void): Promise<Unsubscribe | null> {
  if (!isNativeShell()) return null;
  return listenNativeEvent<DownloadOutcome>(DOWNLOAD_EVENT, (event) => {
    const outcome = event.payload;
    if (outcome && outcome.ok === false) onFailure(outcome.error || 'Error');
  });
}
