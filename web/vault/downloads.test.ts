import { describe, expect, it, vi } from 'vitest';
import { uiTexts } from '../i18n';

const bridge = vi.hoisted(() => ({
  isNativeShell: vi.fn(() => true),
  invokeNative: vi.fn(async () => null),
  listenNativeEvent: vi.fn(),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

import { announceSaved, DOWNLOAD_EVENT, watchDownloads } from './downloads';

describe('the shell\'s downloads', () => {
  it('announce a written export by name and folder, and show a failure with its cause', async () => {
    let deliver!: (event: { payload: unknown }) => void;
    bridge.listenNativeEvent.mockImplementation(async (name: string, handler: typeof deliver) => {
      expect(name).toBe(DOWNLOAD_EVENT);
      deliver = handler;
      return async () => undefined;
    });
    const saved = vi.fn();
    const failed = vi.fn();
    await watchDownloads({ saved, failed });
    deliver({ payload: { ok: true, name: '{folder} (1).txt', folder: '/home/ana/Scaricati' } });
    deliver({ payload: { ok: false, error: '/home/ana/Scaricati: No space left on device' } });
    deliver({ payload: null });
    expect(saved.mock.calls).toEqual([['{folder} (1).txt', '/home/ana/Scaricati']]);
    expect(failed.mock.calls).toEqual([['/home/ana/Scaricati: No space left on device']]);

    announceSaved(uiTexts.it, '{folder} (1).txt', '/home/ana/Scaricati');
    expect(bridge.invokeNative).toHaveBeenCalledWith('send_native_notification', {
      title: 'File esportato',
      body: '{folder} (1).txt salvato in /home/ana/Scaricati',
    });
  });
});
