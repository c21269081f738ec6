import { describe, expect, it } from 'vitest';
import { formatLastSeen, formatSize, osLabel, withFileLimit } from './format';

describe('display helpers', () => {
  it.each([
    [undefined, '0 KB'],
    [0, '0 KB'],
    [1, '1 KB'],
    [999_999, '977 KB'],
    [1_000_000, '1.0 MB'],
    ['12', '0 KB'],
  ])('formatSize(%s) = %s', (bytes, shown) => expect(formatSize(bytes)).toBe(shown));

  it('formats the last-seen time, with the fallback for none or an unparsable one', () => {
    const now = Date.parse('2026-05-01T12:00:00Z');
    const ago = (s: number) => new Date(now - s * 1000).toISOString();
    expect([30, 59 * 60, 25 * 3600, -300].map((s) => formatLastSeen(ago(s), 'Offline', now))).toEqual(['1m', '59m', '1d', '1m']);
    expect([undefined, 'ieri', 42].map((x) => formatLastSeen(x, 'Offline', now))).toEqual(['Offline', 'Offline', 'Offline']);
  });

  it.each([
    ['Darwin', '', 'macOS', false],
    ['Windows 11', 'desktop', 'Windows', false],
    ['', 'mobile', 'Mobile', true],
    ['iPhone OS', '', 'iOS', true],
    ['  Haiku ', '', 'Haiku', false],
    [{ x: 1 }, null, 'Desktop', false],
  ])('osLabel(%j, %j) is %s', (os, type, label, mobile) => expect(osLabel(os, type)).toEqual({ label, mobile }));

  it('names the real attachment limit in every language', () => {
    expect(withFileLimit('Invia file con Velparcel (max 2 MB)')).toBe('Invia file con Velparcel (max 200 MB)');
    expect(withFileLimit('Limite de 2 Mo par transfert')).toBe('Limite de 200 MB par transfert');
  });
});
