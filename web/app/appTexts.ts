// The few texts of the application shell that the shared dictionary does not hold: the notice of
// sections that are not part of this build yet, and the retry of a failed PIN status check.

import type { LanguageCode } from '../i18n';

export interface AppTexts {
  notAvailableYet: string;
  notAvailableYetDesc: string;
  retry: string;
}

const appTexts: Record<LanguageCode, AppTexts> = {
  it: {
    notAvailableYet: 'Non ancora disponibile',
    notAvailableYetDesc: 'Questa sezione non è ancora disponibile in questa versione di Velmora Desktop.',
    retry: 'Riprova',
  },
  en: {
    notAvailableYet: 'Not available yet',
    notAvailableYetDesc: 'This section is not available yet in this version of Velmora Desktop.',
    retry: 'Retry',
  },
  de: {
    notAvailableYet: 'Noch nicht verfügbar',
    notAvailableYetDesc: 'Dieser Bereich ist in dieser Version von Velmora Desktop noch nicht verfügbar.',
    retry: 'Erneut versuchen',
  },
  fr: {
    notAvailableYet: 'Pas encore disponible',
    notAvailableYetDesc: "Cette section n'est pas encore disponible dans cette version de Velmora Desktop.",
    retry: 'Réessayer',
  },
  es: {
    notAvailableYet: 'Aún no disponible',
    notAvailableYetDesc: 'Esta sección aún no está disponible en esta versión de Velmora Desktop.',
    retry: 'Reintentar',
  },
  zh: {
    notAvailableYet: '尚不可用',
    notAvailableYetDesc: '此版本的 Velmora Desktop 尚未提供此部分。',
    retry: '重试',
  },
};

export function appTextsFor(language: LanguageCode): AppTexts {
  return appTexts[language] ?? appTexts.it;
}
