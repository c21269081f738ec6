// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { DecryptedFile } from '../crypto/pqcCrypto';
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
    await act(async () => void render(<DocumentPreviewModal preview={opened} onClose={() => undefined} />));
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
    render(<DocumentPreviewModal preview={opened} onClose={() => undefined} />);
    expect(opened.objectUrl).not.toHaveBeenCalled();
    await act(async () => void fireEvent.click(screen.getByTestId('preview-export')));
    expect(links).toEqual(['blob:application/octet-stream f']);
    click.mockRestore();
  });
});
