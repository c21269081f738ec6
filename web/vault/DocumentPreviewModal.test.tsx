// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { DecryptedFile } from '../crypto/pqcCrypto';
import { it as italian } from '../i18n/it';
import { DocumentPreviewModal } from './DocumentPreviewModal';

afterEach(cleanup);

const file = (mimeType: string): DecryptedFile & { objectUrl: ReturnType<typeof vi.fn> } => ({
  bytes: new TextEncoder().encode('hello'),
  sha256: 'ab'.repeat(32),
  filename: 'f',
  mimeType,
  size: 5,
  objectUrl: vi.fn(async () => `blob:${mimeType}`),
});

describe('the preview', () => {
  // Kinds shown from the in-memory object ask for it; the others show at once without it.
  it.each<[string, string, boolean]>([
    ['image/png', 'preview-image', true],
    ['application/pdf', 'preview-pdf', true],
    ['audio/wav', 'preview-audio', true],
    ['text/plain', 'preview-text', false],
    ['application/octet-stream', 'preview-generic', false],
  ])('of %s', async (type, shown, fromObject) => {
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
    const opened = file(type);
    await act(async () => void render(<DocumentPreviewModal texts={italian} preview={opened} onClose={() => undefined} />));
    const element = screen.getByTestId(shown);
    if (fromObject) expect(element.getAttribute('src')).toBe(`blob:${type}`);
    else expect(opened.objectUrl).not.toHaveBeenCalled();
  });

  it('exports through the file\'s object, made when the button is pressed', async () => {
    const opened = file('application/octet-stream');
    const links: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      links.push(`${this.getAttribute('href')} ${this.download}`);
    });
    render(<DocumentPreviewModal texts={italian} preview={opened} onClose={() => undefined} />);
    expect(opened.objectUrl).not.toHaveBeenCalled();
    await act(async () => void fireEvent.click(screen.getByTestId('preview-export')));
    expect(links).toEqual(['blob:application/octet-stream f']);
    click.mockRestore();
  });

  // The name was cleaned when the file was opened ("%252541.txt" gives "%41.txt"): cleaned again
  // here, its escape would be decoded once more.
  it('shows and exports the name as the opening cleaned it', async () => {
    const opened = { ...file('application/octet-stream'), filename: '%41.txt' };
    const links: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      links.push(this.download);
    });
    render(<DocumentPreviewModal texts={italian} preview={opened} onClose={() => undefined} />);
    expect(screen.getByTestId('preview-name').textContent).toBe('%41.txt');
    await act(async () => void fireEvent.click(screen.getByTestId('preview-export')));
    expect(links).toEqual(['%41.txt']);
    click.mockRestore();
  });

  // The web view's PDF viewer posts its Save to the page; only that origin's word exports, and
  // only while a PDF is shown.
  it.each<[string, string, string, number]>([
    ['the viewer\'s Save', 'application/pdf', 'webkit-pdfjs-viewer://pdfjs', 1],
    ['another origin', 'application/pdf', 'velmora://app', 0],
    ['the viewer, while no PDF shows', 'text/plain', 'webkit-pdfjs-viewer://pdfjs', 0],
  ])('exports on %s: %i', async (_what, type, origin, exports) => {
    const opened = file(type);
    const links: string[] = [];
    const click = vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      links.push(`${this.getAttribute('href')} ${this.download}`);
    });
    const { unmount } = render(<DocumentPreviewModal texts={italian} preview={opened} onClose={() => undefined} />);
    const post = (data: string) => act(async () => void window.dispatchEvent(new MessageEvent('message', { origin, data })));
    await post('velmora:pdf-viewer-save');
    await post('something else');
    expect(links).toEqual(Array(exports).fill(`blob:${type} f`));
    unmount();
    await post('velmora:pdf-viewer-save');
    expect(links.length).toBe(exports);
    click.mockRestore();
  });
});
