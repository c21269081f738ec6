import { describe, expect, it } from 'vitest';
import { sanitizeFilename } from './codec';
import { cleanName, cleanShownText, NAME_PLACEHOLDER } from './shownText';

describe('names as the page shows them', () => {
  it.each<[string, unknown, unknown]>([
    ['a right-to-left override cannot turn a name around', 'Eve \u202Egnp.exe', 'Eve gnp.exe'],
    ['embeddings, isolates and marks go', '\u202Aa\u202B\u2066b\u2067\u2068c\u2069\u200E\u200F\u061C', 'abc'],
    ['zero-width spaces, joiners and the byte-order mark go', 'A\u200Dn\u200Ba\u200C\u2060\uFEFF', 'Ana'],
    ['tag characters hide nothing', 'Bob\u{E0041}\u{E0042}', 'Bob'],
    ['control characters go, C1 included', 'Ca\u0000r\u0007l\u001b\u009bo', 'Carlo'],
    ['line and paragraph separators go', 'Dan\u2028\u2029iel', 'Daniel'],
    ['a name of nothing but controls shows the placeholder', '\u0000\u0001\u202E\u200B', NAME_PLACEHOLDER],
    ['a name of blanks shows the placeholder', '   ', NAME_PLACEHOLDER],
    ['letters of every script stay', 'Zoë 李 Ñandú عمر', 'Zoë 李 Ñandú عمر'],
    ['an emoji stays', '🦊 Fox', '🦊 Fox'],
    ['an empty name stays empty for the screen\'s own fallback', '', ''],
    ['an absent one stays absent', undefined, undefined],
    ['a value that is not text is left alone', 42, 42],
  ])('%s', (_name, input, expected) => {
    expect(cleanName(input)).toBe(expected);
  });

  it('cleans file names from a peer or the core the same way', () => {
    expect(sanitizeFilename('rep\u200Bort\u202Efdp.exe')).toBe('reportfdp.exe');
    expect(sanitizeFilename('\u200D\u200B')).toBe('document');
  });

  it('cuts a long text of the core\'s to the length a dialog can hold', () => {
    expect(cleanShownText('short')).toBe('short');
    const long = cleanShownText(`${'a'.repeat(1000)}`);
    expect(long).toHaveLength(300);
    expect(long.endsWith('…')).toBe(true);
    // A character outside the basic plane is never cut in half.
    expect(cleanShownText('😀'.repeat(400), 12)).toBe(`${'😀'.repeat(5)}…`);
  });
});
