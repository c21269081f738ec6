import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { Base64Decoder, base64ToBytes, bytesToBase64 } from '../bytes/base64';
import { randomBytes } from '../bytes/testing/randomBytes';
import { decodeBase64Bytes, decodeBase64Text } from './base64Slices';

const ascii = (text: string) => new TextEncoder().encode(text);
// Large arrays are compared as buffers: element-wise equality is far too slow for megabytes.
const same = (a: Uint8Array, b: Uint8Array) => Buffer.from(a.buffer, a.byteOffset, a.length).equals(Buffer.from(b.buffer, b.byteOffset, b.length));

/** Decodes `text` pushed in pieces of `size` characters into a buffer of its own. */
function inPieces(text: string, size: number): Uint8Array {
  const bytes = ascii(text);
  const out = new Uint8Array(Math.ceil(bytes.length / 4) * 3);
  const decoder = new Base64Decoder(out);
  for (let at = 0; at < bytes.length; at += size) decoder.push(bytes.subarray(at, at + size));
  return out.subarray(0, decoder.finish());
}

// What the codec reads (and so must this decoder): blanks, noise, fill missing or inside, prefixes.
const TEXTS: Array<[string, string]> = [
  ['clean', 'aGVsbG8gd29ybGQ='],
  ['two of fill', 'aGVsbG8gd29ybA=='],
  ['missing fill', 'aGVsbG8gd29ybGQ'],
  ['a last group of two', 'aGVsbG8gd29ybA'],
  ['line breaks and blanks', 'aGVs\r\nbG8g d29y\nbGQ='],
  ['a data URL', 'data:text/plain;base64,aGVsbG8='],
  ['a text that starts like a data URL', 'datXaGVsbG8='],
  ['only the start of "data:"', 'dat'],
  ['non-ASCII noise', 'aGVsé€bG8='],
  ['"=" inside', 'aGVs=bG8='],
  ['"=" twice at the end after a lone character', 'aGVsb=='],
  ['three "=" at the end', 'aGVsbG8==='],
  ['only fill', '===='],
  ['empty', ''],
  ['one stray character', 'a'],
];

describe('base64 decoded piece by piece', () => {
  it.each(TEXTS)('%s: the codec\'s bytes wherever the pieces are cut', (_name, text) => {
    const expected = base64ToBytes(text);
    for (let size = 1; size <= text.length + 1; size += 1) expect([size, inPieces(text, size)]).toEqual([size, expected]);
  });

  it('decodes over the text\'s own bytes, zero-filling the rest: no second buffer of the content\'s size', async () => {
    const file = randomBytes(1_200_007);
    const wrapped = bytesToBase64(file).replace(/(.{76})/g, '$1\r\n');
    for (const text of [bytesToBase64(file), wrapped]) {
      const src = ascii(text);
      const bytes = await decodeBase64Bytes(src);
      expect(bytes.buffer).toBe(src.buffer);
      expect(bytes.byteOffset).toBe(0);
      expect(Buffer.from(bytes).equals(Buffer.from(file))).toBe(true);
      expect(src.subarray(bytes.length).every((b) => b === 0)).toBe(true);
    }
  });
});

/** Texts the decoders must read exactly as the codec does. */
const ODD_TEXTS: Array<[string, string]> = [
  ['clean', 'aGVsbG8gd29ybGQ='],
  ['missing fill', 'aGVsbG8gd29ybGQ'],
  ['line breaks and blanks', 'aGVs\r\nbG8g d29y\nbGQ='],
  ['a data URL', 'data:text/plain;base64,aGVsbG8='],
  ['non-ASCII noise', 'aGVsé€bG8='],
  ['"=" inside', 'aGVs=bG8='],
  ['empty', ''],
  ['one stray character', 'a'],
];

describe('sliced base64 decoding', () => {
  // Several slices of 512 KiB, kept small so that a busy machine stays well inside the time limit.
  const big = randomBytes(1536 * 1024 + 7);
  const bigText = bytesToBase64(big);
  it.each(ODD_TEXTS)('%s decodes like the codec', async (_label, text) => {
    expect(await decodeBase64Text(text)).toEqual(base64ToBytes(text));
    expect(await decodeBase64Bytes(new TextEncoder().encode(text))).toEqual(base64ToBytes(text));
  });

  it('decodes a large text across slices', async () => {
    expect(same(await decodeBase64Text(bigText), big)).toBe(true);
    const noisy = `data:application/octet-stream;base64,${bigText.slice(0, 1_000_000)}\n${bigText.slice(1_000_000)}`;
    expect(same(await decodeBase64Bytes(new TextEncoder().encode(noisy)), big)).toBe(true);
  }, 60_000);
});

// A stand-in for Uint8Array.prototype.setFromBase64 as WebKit has it (Node 20 has none): blanks
// skipped, "=" only as the final fill, anything else refused; "loose" decodes a last group of
// two or three characters, "stop-before-partial" leaves it unread; it stops where the target
// has no room.
const ALPHA = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
function setFromBase64(this: Uint8Array, text: string, options: { lastChunkHandling: string }) {
  let read = 0;
  let written = 0;
  let group: number[] = [];
  let groupStart = 0;
  const flush = (codes: number[]) => {
    const bytes = codes.length - 1;
    if (written + bytes > this.length) return false;
    const v = codes.reduce((acc, c, i) => acc | (c << (18 - 6 * i)), 0);
    for (let i = 0; i < bytes; i += 1) this[written++] = (v >>> (16 - 8 * i)) & 255;
    return true;
  };
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (' \t\n\f\r'.includes(ch)) continue;
    if (ch === '=') {
      if (group.length < 2) throw new SyntaxError('bad fill');
      const rest = text.slice(i).replace(/[ \t\n\f\r]/g, '');
      const fill = 4 - group.length;
      if (rest.length < fill && options.lastChunkHandling === 'stop-before-partial') return { read: groupStart, written };
      if (rest !== '='.repeat(fill)) throw new SyntaxError('data after fill');
      if (!flush(group)) return { read: groupStart, written };
      return { read: text.length, written };
    }
    const code = ALPHA.indexOf(ch);
    if (code < 0) throw new SyntaxError('not base64');
    if (group.length === 0) groupStart = i;
    group.push(code);
    if (group.length === 4) {
      if (!flush(group)) return { read: groupStart, written };
      group = [];
      read = i + 1;
    }
  }
  if (group.length === 0) return { read: text.length, written };
  if (options.lastChunkHandling === 'stop-before-partial') return { read: groupStart, written };
  if (group.length === 1) throw new SyntaxError('lone character');
  if (!flush(group)) return { read, written };
  return { read: text.length, written };
}

const proto = Uint8Array.prototype as unknown as Record<string, unknown>;

describe('base64 through the web view\'s own decoder', () => {
  let calls = 0;
  beforeEach(() => {
    calls = 0;
    proto.setFromBase64 = function (this: Uint8Array, text: string, options: { lastChunkHandling: string }) {
      calls += 1;
      return setFromBase64.call(this, text, options);
    };
  });
  afterEach(() => {
    delete proto.setFromBase64;
  });

  // Across several 2 MiB slices, with a line break that leaves slices ending inside a group.
  const big = randomBytes(3 * 1024 * 1024 + 5);
  const bigText = bytesToBase64(big);
  it.each([
    ...ODD_TEXTS,
    ['a large text with a break', `${bigText.slice(0, 1_000_001)}\n${bigText.slice(1_000_001)}`],
  ])('%s decodes like the codec', async (_label, text) => {
    const expected = base64ToBytes(text);
    expect(same(await decodeBase64Text(text), expected)).toBe(true);
    expect(same(await decodeBase64Bytes(new TextEncoder().encode(text)), expected)).toBe(true);
  }, 60_000);

  it('does the work for a large clean text, in slices', async () => {
    expect(same(await decodeBase64Text(bigText), big)).toBe(true);
    expect(calls).toBeGreaterThan(1);
  }, 60_000);
});

describe('every road gives the codec\'s bytes', () => {
  /** The native decoder's slice (from the base64's start) and the script's (from the text's start). */
  const VIEW_SLICE = 2 * 1024 * 1024;
  const SCRIPT_SLICE = 512 * 1024;
  const PREFIXES: Array<[string, string]> = [
    ['no prefix', ''],
    ['a data: header', 'data:text/plain;base64,'],
    ['a byte-order mark', '\uFEFF'],
    ['a byte-order mark and a data: header', '\uFEFFdata:text/plain;base64,'],
  ];
  const ABC = [0x41, 0x42, 0x43];
  /** `groups` groups of "QUJD", then "QQ==" (read as A and two zero bytes inside a text), then ten more. */
  const filled = (groups: number): [string, number[]] => ['QUJD'.repeat(groups) + 'QQ==' + 'QUJD'.repeat(10), [...Array(groups).fill(ABC).flat(), 0x41, 0, 0, ...Array(10).fill(ABC).flat()]];
  /** Blanks that bring the end of the "QQ==" group to `at` characters from the text's start. */
  const alignedTo = (at: number, prefix: string) => {
    const blanks = (at - prefix.length) % 4;
    return [' '.repeat(blanks), (at - prefix.length - blanks) / 4 - 1] as const;
  };
  const CASES = PREFIXES.flatMap(([name, prefix]): Array<[string, string, number[]]> => {
    const [viewText, viewBytes] = filled(VIEW_SLICE / 4 - 1);
    const [blanks, groups] = alignedTo(SCRIPT_SLICE, prefix);
    const [scriptText, scriptBytes] = filled(groups);
    return [
      [`${name}, a short text`, `${prefix}QUJD`, ABC],
      [`${name}, a fill group ending the web view's slice`, `${prefix}${viewText}`, viewBytes],
      [`${name}, a fill group ending the script's slice`, `${prefix}${blanks}${scriptText}`, scriptBytes],
    ];
  });

  const ROADS: Array<[string, (text: string) => Uint8Array | Promise<Uint8Array>]> = [
    ['the codec', (text) => base64ToBytes(text)],
    ['bytes decoded over themselves', (text) => decodeBase64Bytes(ascii(text))],
    ['bytes decoded in pieces', (text) => inPieces(text, 65_537)],
    ['a text by script', (text) => decodeBase64Text(text)],
    [
      'a text by the web view\'s decoder',
      async (text) => {
        proto.setFromBase64 = setFromBase64;
        try {
          return await decodeBase64Text(text);
        } finally {
          delete proto.setFromBase64;
        }
      },
    ],
  ];

  it.each(CASES)('%s', async (_name, text, expected) => {
    for (const [road, decode] of ROADS) {
      const bytes = await decode(text);
      expect([road, bytes.length, same(bytes, Uint8Array.from(expected))]).toEqual([road, expected.length, true]);
    }
  }, 60_000);

  it('the issue\'s text: a fill group at the end of the web view\'s first slice loses no bytes', async () => {
    const text = `${'QUJD'.repeat(524_287)}QQ==${'QUJD'.repeat(10)}`;
    expect((await ROADS[4][1](text)).length).toBe(1_572_894);
  });

  it('a data: text without a comma is all text on every road', async () => {
    const text = 'data:QUJD';
    const expected = base64ToBytes('dataQUJD');
    for (const [road, decode] of ROADS) expect([road, Array.from(await decode(text))]).toEqual([road, Array.from(expected)]);
  });
});
