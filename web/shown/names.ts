// Names and texts that reach the screen from outside the page (the core's records and replies, a
// peer's decrypted file names), without what could deceive the reader: the marks that turn the
// order of what follows ("Eve \u202Egnp.exe" would show as "Eve exe.png"), controls, and
// invisible characters that stand alone, so that a name cannot hide inside an empty-looking one.
// What real names need stays: the joiners inside Persian, Indic and emoji sequences, variation
// selectors, the tags of a flag, the directional marks, the soft hyphen.
//
// The stand-in core stores names by this same rule, through this very file: it imports nothing
// and uses nothing of the browser.

/**
 * Always taken out: control characters (C0, DEL, C1), lone surrogates, the line and paragraph
 * separators, and the bidirectional embeddings, overrides and isolates.
 */
const DECEIVING = /[\p{Cc}\p{Cs}\u2028\u2029\u202A-\u202E\u2066-\u2069]/gu;

/** A character that shows something: neither white space nor one of Unicode's invisible (default-ignorable) ones. */
const SHOWN = String.raw`[^\p{White_Space}\p{Default_Ignorable_Code_Point}]`;
/** Right after a shown character, counting the marks that sit on it. */
const AFTER_SHOWN = String.raw`(?<=${SHOWN}\p{M}*)`;
/** Invisible marks that modify the character before them (variation selectors, the grapheme joiner). */
const MODIFIER = String.raw`(?=\p{M})\p{Default_Ignorable_Code_Point}`;
/**
 * The other invisible characters, which work between two shown ones (the joiners ZWJ and ZWNJ, the
 * zero-width space, the word joiner, the soft hyphen), except the directional marks (LRM, RLM,
 * ALM), which may stand anywhere, and tags, which belong to emoji tag sequences.
 */
const BETWEEN = String.raw`(?![\u200E\u200F\u061C\u{E0000}-\u{E007F}\p{M}])\p{Default_Ignorable_Code_Point}`;

/** An emoji tag sequence (a flag such as England's), kept; any other tag character, taken out. */
const TAGS = /(\p{Extended_Pictographic}\uFE0F?[\u{E0020}-\u{E007E}]+\u{E007F})|[\u{E0000}-\u{E007F}]/gu;
/** Invisible characters, each kept (captured) where it does its work, taken out where it stands alone. */
const INVISIBLE = new RegExp(`${AFTER_SHOWN}(${MODIFIER})|${AFTER_SHOWN}(${BETWEEN})(?=${SHOWN})|${MODIFIER}|${BETWEEN}`, 'gu');
const ANYTHING_SHOWN = new RegExp(SHOWN, 'u');

/** What a name shows when nothing of it is left to show. */
export const NAME_PLACEHOLDER = '—';

/** Longest text of the core's shown in a message (its `detail`, for one). */
export const SHOWN_TEXT_MAX = 300;

/** `text` without what deceives (see above), trimmed; the empty text when nothing shown is left. */
export function stripUnshown(text: string): string {
  const clean = text
    .replace(DECEIVING, '')
    .replace(TAGS, (_all, sequence?: string) => sequence ?? '')
    .replace(INVISIBLE, (_all, modifier?: string, joiner?: string) => modifier ?? joiner ?? '')
    .trim();
  return ANYTHING_SHOWN.test(clean) ? clean : '';
}

/**
 * A name as the page shows it: a text is cleaned, and one that had something but keeps nothing
 * becomes the placeholder; anything else (absent, empty, not a text) is returned unchanged, so
 * that the screens' own fallbacks still apply.
 */
export function cleanName<T>(value: T): T | string {
  if (typeof value !== 'string' || value === '') return value;
  return stripUnshown(value) || NAME_PLACEHOLDER;
}

/** A text of the core's shown in a message: cleaned as names are, and cut to `max` characters. */
export function cleanShownText(text: string, max = SHOWN_TEXT_MAX): string {
  const clean = stripUnshown(text);
  if (clean.length <= max) return clean;
  let cut = clean.slice(0, max - 1);
  // A surrogate pair is not cut in two (lone surrogates are already gone).
  if (/[\uD800-\uDBFF]$/.test(cut)) cut = cut.slice(0, -1);
  return `${cut.trimEnd()}…`;
}
