import { describe, expect, it } from 'vitest';
import { uiTexts } from '../i18n';
import { fieldCheckText, type FieldFlags } from './fieldCheck';

describe('the page\'s own texts of failed form checks', () => {
  const ok: FieldFlags = { valueMissing: false, typeMismatch: false, tooShort: false };
  it.each<[string, Partial<FieldFlags>, 'it' | 'de' | 'zh', string]>([
    ['a passing field has none', {}, 'it', ''],
    ['empty required field', { valueMissing: true }, 'it', 'Compila questo campo.'],
    ['not an e-mail address', { typeMismatch: true }, 'de', 'Gib eine gültige E-Mail-Adresse ein.'],
    ['too short, with the minimum filled in', { tooShort: true }, 'it', 'Inserisci almeno 8 caratteri.'],
    ['an empty field is reported before anything else', { valueMissing: true, tooShort: true }, 'zh', '请填写此字段。'],
  ])('%s', (_name, flags, language, expected) => {
    expect(fieldCheckText({ ...ok, ...flags }, 8, uiTexts[language])).toBe(expected);
  });
});
