// The page's text dictionary: six languages, one table each, the same keys in
// every table (Italian is the reference and the fallback).

import { de } from './de';
import { en } from './en';
import { es } from './es';
import { fr } from './fr';
import { it, type TextKey, type UiTexts } from './it';
import { zh } from './zh';

export type { TextKey, UiTexts };

export const LANGUAGE_CODES = ['it', 'en', 'de', 'fr', 'es', 'zh'] as const;
export type LanguageCode = (typeof LANGUAGE_CODES)[number];

export interface Language {
  code: LanguageCode;
  label: string;
  flag: string;
}

/** Offered languages, in the order every language selector shows them. */
export const languages: readonly Language[] = [
  { code: 'it', label: 'IT', flag: '🇮🇹' },
  { code: 'en', label: 'EN', flag: '🇬🇧' },
  { code: 'de', label: 'DE', flag: '🇩🇪' },
  { code: 'fr', label: 'FR', flag: '🇫🇷' },
  { code: 'es', label: 'ES', flag: '🇪🇸' },
  { code: 'zh', label: '中文', flag: '🇨🇳' },
];

export const uiTexts: Record<LanguageCode, UiTexts> = { it, en, de, fr, es, zh };

/** Local-storage key of the chosen language. */
export const LANGUAGE_STORAGE_KEY = 'vl_desktop_lang';

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === 'string' && (LANGUAGE_CODES as readonly string[]).includes(value);
}

/**
 * The language to show: the stored choice when it is exactly one of the six
 * codes, else the web view's preferred language (first two letters, any case),
 * else Italian. Any failure while reading either source gives Italian.
 */
export function detectLanguage(): LanguageCode {
  try {
    const stored = globalThis.localStorage.getItem(LANGUAGE_STORAGE_KEY);
    if (isLanguageCode(stored)) return stored;
    const preferred = globalThis.navigator.language.slice(0, 2).toLowerCase();
    if (isLanguageCode(preferred)) return preferred;
  } catch {
    // Unreadable storage or no web view language: fall through to the default.
  }
  return 'it';
}
