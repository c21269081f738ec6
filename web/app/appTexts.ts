// The few texts of the application shell that the shared dictionary does not hold: the retry of
// a failed PIN status check.

import type { LanguageCode } from '../i18n';

export interface AppTexts {
  retry: string;
}

const appTexts: Record<LanguageCode, AppTexts> = {
  it: {
    retry: 'Riprova',
  },
  en: {
    retry: 'Retry',
  },
  de: {
    retry: 'Erneut versuchen',
  },
  fr: {
    retry: 'Réessayer',
  },
  es: {
    retry: 'Reintentar',
  },
  zh: {
    retry: '重试',
  },
};

export function appTextsFor(language: LanguageCode): AppTexts {
  return appTexts[language] ?? appTexts.it;
}
