// Text that reaches the screen from outside the page (the core's records and replies, a peer's
// decrypted file names): without the characters that take no room or reorder what follows them,
// so that "Eve \u202Egnp.exe" cannot show as "Eve exe.png" and a name cannot hide inside an
// empty-looking one. Kept free of imports: the file-name cleaner, the REST layer and the
// screens' error texts all read it.

/**
 * Control characters (C0, DEL, C1), format characters (the bidirectional marks, embeddings,
 * overrides and isolates, zero-width spaces and joiners, the byte-order mark, tag characters),
 * lone surrogates, and the line and paragraph separators.
 */
export const UNSHOWN_CHARS = /[\p{Cc}\p{Cf}\p{Cs}\u2028\u2029]/gu;

/** What a name shows when nothing of it is left to show. */
export const NAME_PLACEHOLDER = '—';

/** Longest text of the core's shown in a message (its `detail`, for one). */
export const SHOWN_TEXT_MAX = 300;

/** `text` without the characters above, trimmed. */
export function stripUnshown(text: string): string {
  return text.replace(UNSHOWN_CHARS, '').trim();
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
