import { randomBytes } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64, normalizeBase64 } from './base64';

describe('normalizeBase64', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['QUJD', 'QUJD'],
    ['QQ', 'QQ=='],
    ['data:text/plain;base64,QUJ', 'QUJ='],
    ['QU\nJD\r\n', 'QUJD'],
    ['a-b_c', 'abc='], // URL-safe characters are dropped, not translated
    ['QUJDR', 'QUJDR'], // a stray fifth character is left for the reader
    // A field of a peer or the core that is not a text reads as absent.
    [42, ''],
    [{ startsWith: 1 }, ''],
    [['QUJD'], ''],
  ])('%j -> %j', (input, expected) => {
    expect(normalizeBase64(input)).toBe(expected);
  });
});

describe('base64ToBytes', () => {
  it.each([
    [undefined, []],
    ['', []],
    ['QUJD', [0x41, 0x42, 0x43]],
    ['QQ', [0x41]],
    ['QUI=', [0x41, 0x42]],
    ['QUJDR', [0x41, 0x42, 0x43]], // stray last character adds nothing
    ['Q===', [0x40]],
    ['QQ==QUJD', [0x41, 0, 0, 0x41, 0x42, 0x43]], // "=" inside decodes as zero bits
    ['data:application/octet-stream;base64,QU\nJD', [0x41, 0x42, 0x43]],
    [12345, []],
    [{ base64: 'QUJD' }, []],
  ])('%j', (input, expected) => {
    expect(Array.from(base64ToBytes(input))).toEqual(expected);
  });

  it('reads a text broken into lines like the unbroken text', () => {
    const bytes = new Uint8Array(randomBytes(300));
    const flat = bytesToBase64(bytes);
    const broken = flat.replace(/(.{76})/g, '$1\r\n');
    expect(base64ToBytes(broken)).toEqual(bytes);
  });
});

describe('bytesToBase64', () => {
  it.each([0, 1, 2, 3, 24_575, 24_576, 24_577, 100_001])('matches standard base64 for %i bytes', (size) => {
    const bytes = new Uint8Array(randomBytes(size));
    const text = bytesToBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(base64ToBytes(text)).toEqual(bytes);
  });
});
