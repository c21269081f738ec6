import { afterEach, describe, expect, it as test, vi } from 'vitest';
import {
  LANGUAGE_STORAGE_KEY,
  detectLanguage,
  languages,
  uiTexts,
  type LanguageCode,
  type TextKey,
} from './index';

const italian = uiTexts.it;
const italianKeys = Object.keys(italian).sort();
const codes = languages.map((l) => l.code);
const translations = codes.filter((c) => c !== 'it');

function placeholders(text: string): string[] {
  return (text.match(/\{[a-zA-Z]+\}/g) ?? []).sort();
}

describe('language list', () => {
  test('offers the six languages in selector order', () => {
    expect(languages.map((l) => `${l.flag} ${l.label}`)).toEqual([
      '🇮🇹 IT',
      '🇬🇧 EN',
      '🇩🇪 DE',
      '🇫🇷 FR',
      '🇪🇸 ES',
      '🇨🇳 中文',
    ]);
    expect(Object.keys(uiTexts).sort()).toEqual([...codes].sort());
  });
});

describe.each(codes)('table %s', (code) => {
  const table = uiTexts[code];

  test('has exactly the Italian key set', () => {
    expect(Object.keys(table).sort()).toEqual(italianKeys);
  });

  test('has no empty or blank text', () => {
    const blank = Object.entries(table).filter(([, text]) => typeof text !== 'string' || text.trim() === '');
    expect(blank).toEqual([]);
  });

  test('keeps the placeholders of the Italian text', () => {
    const wrong = italianKeys.filter(
      (key) => placeholders(table[key as TextKey]).join() !== placeholders(italian[key as TextKey]).join(),
    );
    expect(wrong).toEqual([]);
  });

  test('names the attachment limit in the form the page replaces', () => {
    const limit = code === 'fr' ? '2 Mo' : '2 MB';
    for (const key of ['selectPeerHint', 'sendVelparcelTooltip', 'velParcelLimitAlert'] as const) {
      expect(table[key], key).toContain(limit);
    }
  });
});

describe.each(translations)('translation %s', (code) => {
  test('is not an untranslated copy of Italian', () => {
    const table = uiTexts[code];
    const same = italianKeys.filter((key) => table[key as TextKey] === italian[key as TextKey]);
    // Product and algorithm names legitimately stay the same; most texts must not.
    expect(same.length).toBeLessThan(italianKeys.length / 5);
  });
});

type StoredLanguage = string | null | 'throws';

function stubEnvironment(stored: StoredLanguage, webViewLanguage: string) {
  const navigatorRead = vi.fn(() => webViewLanguage);
  vi.stubGlobal('localStorage', {
    getItem: (key: string) => {
      if (stored === 'throws') throw new Error('storage disabled');
      return key === LANGUAGE_STORAGE_KEY ? stored : null;
    },
  });
  vi.stubGlobal('navigator', {
    get language() {
      return navigatorRead();
    },
  });
  return navigatorRead;
}

describe('detectLanguage', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  test.each<[StoredLanguage, string, LanguageCode]>([
    ['de', 'fr-FR', 'de'],
    [null, 'en-US', 'en'],
    [null, 'pt-BR', 'it'],
    [null, 'ZH-cn', 'zh'],
    ['DE', 'fr-FR', 'fr'],
    ['Deutsch', 'es-ES', 'es'],
    ['', 'de', 'de'],
    [null, '', 'it'],
    ['throws', 'en-US', 'it'],
  ])('stored %j, web view %j -> %s', (stored, webViewLanguage, expected) => {
    stubEnvironment(stored, webViewLanguage);
    expect(detectLanguage()).toBe(expected);
  });

  test('does not consult the web view when the storage cannot be read', () => {
    const navigatorRead = stubEnvironment('throws', 'en-US');
    expect(detectLanguage()).toBe('it');
    expect(navigatorRead).not.toHaveBeenCalled();
  });

  test('gives Italian when the web view language cannot be read', () => {
    vi.stubGlobal('localStorage', { getItem: () => null });
    vi.stubGlobal('navigator', undefined);
    expect(detectLanguage()).toBe('it');
  });
});
