// The page's own texts for the web view's form checks (a required field left empty, a text too
// short, an e-mail address that is not one): the web view would otherwise show its own texts, in
// its own language, whatever language the page shows.

import { useLayoutEffect, useRef } from 'react';
import type { UiTexts } from '../i18n';

/** The part of a field's validity state that the page's forms use. */
export interface FieldFlags {
  valueMissing: boolean;
  typeMismatch: boolean;
  tooShort: boolean;
}

/** The texts of the page's form checks. */
export type CheckTexts = Pick<UiTexts, 'fieldRequired' | 'fieldInvalidEmail' | 'fieldTooShort'>;

/** The text of the first check a field fails, or the empty text when it passes them all. */
export function fieldCheckText(flags: FieldFlags, minLength: number, texts: CheckTexts): string {
  if (flags.valueMissing) return texts.fieldRequired;
  if (flags.typeMismatch) return texts.fieldInvalidEmail;
  if (flags.tooShort) return texts.fieldTooShort.replace('{min}', String(minLength));
  return '';
}

/** Replaces the web view's text of a failed check of `input` by the page's own. */
export function applyFieldCheck(input: HTMLInputElement, texts: CheckTexts): void {
  // The web view's own verdict first, without the text set last time.
  input.setCustomValidity('');
  const { valueMissing, typeMismatch, tooShort } = input.validity;
  // Only an e-mail field's type check has a text of the page's; others keep the web view's.
  const flags = { valueMissing, typeMismatch: typeMismatch && input.type === 'email', tooShort };
  input.setCustomValidity(fieldCheckText(flags, input.minLength, texts));
}

/**
 * A ref for an input whose failed checks show the page's `texts`. The text is set again after
 * every render, so it follows the field's value and the language.
 */
export function useOwnFieldCheck(texts: CheckTexts) {
  const ref = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (ref.current) applyFieldCheck(ref.current, texts);
  });
  return ref;
}
