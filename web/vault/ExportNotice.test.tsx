// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { uiTexts } from '../i18n';

const bridge = vi.hoisted(() => ({
  isNativeShell: vi.fn(() => true),
  invokeNative: vi.fn(async () => null),
  listenNativeEvent: vi.fn(),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

import { EXPORT_NOTICE_MS, ExportNotice } from './ExportNotice';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the in-window notice of an export', () => {
  it('names the file and its folder, is replaced by the next, leaves after a while and with its screen', async () => {
    vi.useFakeTimers();
    let deliver!: (event: { payload: unknown }) => void;
    const unlisten = vi.fn();
    bridge.listenNativeEvent.mockImplementation(async (_name: string, handler: typeof deliver) => {
      deliver = handler;
      return unlisten;
    });
    const { unmount } = render(<ExportNotice texts={uiTexts.en} />);
    await act(async () => undefined);
    const shown = () => screen.queryByTestId('export-notice')?.textContent ?? null;

    await act(async () => deliver({ payload: { ok: false, error: 'No space left on device' } }));
    expect(shown()).toBeNull();
    await act(async () => deliver({ payload: { ok: true, name: 'notes.txt', folder: '/home/ana/Downloads' } }));
    expect(shown()).toBe('File exportednotes.txt saved in /home/ana/Downloads');
    await act(async () => void vi.advanceTimersByTime(EXPORT_NOTICE_MS / 2));
    await act(async () => deliver({ payload: { ok: true, name: 'notes (1).txt', folder: '/home/ana/Downloads' } }));
    expect(screen.getByTestId('export-notice-text').textContent).toBe('notes (1).txt saved in /home/ana/Downloads');
    await act(async () => void vi.advanceTimersByTime(EXPORT_NOTICE_MS - 1));
    expect(shown()).not.toBeNull();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(shown()).toBeNull();

    unmount();
    expect(unlisten).toHaveBeenCalled();
  });
});
