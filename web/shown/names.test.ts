import { describe, expect, it } from 'vitest';
import { sanitizeFilename } from './fileNames';
import { cleanName, cleanShownText } from './names';
import { NAME_CASES } from './testing/nameCases';

describe('names as the page shows them', () => {
  it.each(NAME_CASES)('%s', (_label, given, shown) => {
    expect(cleanName(given)).toBe(shown);
  });

  it.each<[string, unknown]>([
    ["an empty name stays empty for the screen's own fallback", ''],
    ['an absent one stays absent', undefined],
    ['a value that is not text is left alone', 42],
  ])('%s', (_label, value) => {
    expect(cleanName(value)).toBe(value);
  });

  it('cleans file names from a peer or the core by the same rule', () => {
    expect(sanitizeFilename('rep\u200Bort\u202Efdp.exe')).toBe('rep\u200Bortfdp.exe');
    expect(sanitizeFilename('می\u200Cخواهم.pdf')).toBe('می\u200Cخواهم.pdf');
    expect(sanitizeFilename('\u200D\u200B')).toBe('document');
  });

  it("cuts a long text of the core's to the length a dialog can hold", () => {
    expect(cleanShownText('short')).toBe('short');
    const long = cleanShownText(`${'a'.repeat(1000)}`);
    expect(long).toHaveLength(300);
    expect(long.endsWith('…')).toBe(true);
    // A character outside the basic plane is never cut in half.
    expect(cleanShownText('😀'.repeat(400), 12)).toBe(`${'😀'.repeat(5)}…`);
  });
});
