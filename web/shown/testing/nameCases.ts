// Names as given and as shown, hostile and legitimate ones side by side: the page's tests read
// them through cleanName, the stand-in core's through the names it stores, so the rule cannot
// drift between the two. A name shown as NAME_PLACEHOLDER has nothing left to show (the core
// refuses it, or falls back to its own default).

import { NAME_PLACEHOLDER } from '../names';

export { NAME_PLACEHOLDER };

export const NAME_CASES: ReadonlyArray<readonly [label: string, given: string, shown: string]> = [
  // What deceives goes.
  ['a right-to-left override cannot turn a name around', 'Eve \u202Egnp.exe', 'Eve gnp.exe'],
  ['embeddings and isolates go', '\u202Aa\u202B\u2066b\u2067\u2068c\u2069\u202C', 'abc'],
  ['control characters go, C1 and DEL included', 'Ca\u0000r\u0007l\u001b\u009bo\u007f', 'Carlo'],
  ['line and paragraph separators go', 'Dan\u2028\u2029iel', 'Daniel'],
  ['a lone surrogate goes', 'An\uD800na', 'Anna'],
  ['tag characters after letters hide a text: they go', 'Bob\u{E0061}\u{E0062}\u{E007F}', 'Bob'],
  ['joiners and zero-width spaces at the edges go', '\u200D\u200BAna\u200C\u2060', 'Ana'],
  ['a joiner beside a blank goes', 'Ana \u200DRossi', 'Ana Rossi'],
  ['a variation selector with nothing before it goes', '\uFE0FZoe', 'Zoe'],
  ['a name of nothing but joiners shows the placeholder', '\u200D\u200C\u200D', NAME_PLACEHOLDER],
  ['a name of nothing but tags shows the placeholder', '\u{E0065}\u{E006E}\u{E007F}', NAME_PLACEHOLDER],
  ['a name of invisible characters shows the placeholder', '\u200B\u2060\uFEFF\u3164\uFE0F', NAME_PLACEHOLDER],
  ['a name of nothing but directional marks shows the placeholder', '\u200E\u200F\u061C', NAME_PLACEHOLDER],
  ['a name of nothing but controls and overrides shows the placeholder', '\u0000\u0001\u202E\u2066', NAME_PLACEHOLDER],
  ['a name of blanks shows the placeholder', '   ', NAME_PLACEHOLDER],
  // What real names need stays.
  ['a Persian name keeps its ZWNJ', 'می\u200Cخواهم', 'می\u200Cخواهم'],
  ['a family emoji keeps its ZWJ sequence', '👨\u200D👩\u200D👧', '👨\u200D👩\u200D👧'],
  ['a health worker keeps joiner and variation selector', '👩\u200D⚕\uFE0F', '👩\u200D⚕\uFE0F'],
  ['a flag with a variation selector before its joiner stays whole', '🏳\uFE0F\u200D🌈', '🏳\uFE0F\u200D🌈'],
  ["England's flag keeps its tag sequence", '🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}', '🏴\u{E0067}\u{E0062}\u{E0065}\u{E006E}\u{E0067}\u{E007F}'],
  ['a Devanagari conjunct keeps its ZWJ', 'र्\u200Dय', 'र्\u200Dय'],
  ['a Bengali conjunct keeps its ZWNJ', 'ক্\u200Cষ', 'ক্\u200Cষ'],
  ['a soft hyphen inside a word stays', 'Donau\u00ADdampf', 'Donau\u00ADdampf'],
  ['an Arabic number sign stays', '\u0600١٢٣', '\u0600١٢٣'],
  ['directional marks stay', '\u200Fשלום!\u200F \u200Eabc \u061Cعمر', '\u200Fשלום!\u200F \u200Eabc \u061Cعمر'],
  ['letters of every script and accents stay', 'Zoë 李 Ñandú عمر', 'Zoë 李 Ñandú عمر'],
];
