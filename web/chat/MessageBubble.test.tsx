// @vitest-environment jsdom
// An attachment's bubble: the clear name before opening, the opened name after, and both with a
// warning when the sender's clear name is not what the encrypted content holds.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import type { MeshMessage } from '../api/mesh';
import { it as italian } from '../i18n/it';
import { ciphertextMark } from './ciphertextMark';
import { MessageBubble } from './MessageBubble';

afterEach(cleanup);

const attachment = (filename?: string): MeshMessage => ({
  id: 'a1', sender_node_id: 'peer', created_at: '2026-01-01T10:00:00Z', message_type: 'velparcel',
  metadata: filename ? { filename, mime_type: 'application/pdf' } : {},
});
const none = () => undefined;

describe('attachment bubble names', () => {
  it.each<[string, string | undefined, string | undefined, string, string | null]>([
    ['not opened: the clear name', 'report.pdf', undefined, '📦 report.pdf', null],
    ['opened under the same name', 'report.pdf', 'report.pdf', '📦 report.pdf', null],
    ['opened under another name: that name, the clear one struck with a warning', 'report.pdf', 'page2.html', '📦 page2.html', 'report.pdf'],
    ['no clear name: the opened one', undefined, 'page2.html', '📦 page2.html', null],
  ])('%s', (_name, clear, opened, shown, struck) => {
    render(<MessageBubble msg={attachment(clear)} mine={false} inGroup={false} text={undefined} openedName={opened} texts={italian}
      onOpenAttachment={none} onEdit={none} onDelete={none} />);
    expect(screen.getByTestId('attachment-name').textContent).toBe(shown);
    expect(screen.queryByTestId('attachment-name-differs')?.textContent ?? null).toBe(struck);
  });
});

describe('ciphertext mark', () => {
  it('tells ciphertexts of one length apart and holds none of them', () => {
    const one = { id: 'm', ciphertext: 'QUJDRA==' } as MeshMessage;
    const same = { id: 'm', ciphertext: 'QUJDRA==' } as MeshMessage;
    const other = { id: 'm', ciphertext: 'QUJDRQ==' } as MeshMessage;
    expect(ciphertextMark(one)).toBe(ciphertextMark(same));
    expect(ciphertextMark(other)).not.toBe(ciphertextMark(one));
    expect(ciphertextMark(one)).toMatch(/^8:[0-9a-f]{64}$/);
  });
});
