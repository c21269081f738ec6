// Checks of what clients send that the route families share: the types of relayed message fields,
// member and folder references, and the cleaning of names shown to other users.

import { HttpError, type Body } from './context';

/** A field of the wrong type: refused with 422 and nothing stored or relayed. */
const wrongType = (field: string, expected: string) =>
  new HttpError(422, `Campo ${field} non valido: deve essere ${expected}.`);

const isText = (v: unknown): v is string => typeof v === 'string';
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const isPlainObject = (v: unknown): v is Body => !!v && typeof v === 'object' && !Array.isArray(v);

const GROUP_ENTRY_FIELDS = ['node_id', 'recipient_node_id', 'kem_algorithm', 'kem_ciphertext', 'wrap_nonce', 'wrapped_key'];

/**
 * The encrypted payload of a message: every field given is a text, except a group message's
 * `recipients`, a list of entries whose fields are texts.
 */
export function checkPayloadTypes(body: Body, fields: readonly string[]): void {
  for (const field of fields) {
    const value = body[field];
    if (value === undefined) continue;
    if (field !== 'recipients') {
      if (!isText(value)) throw wrongType(field, 'un testo');
      continue;
    }
    if (!Array.isArray(value)) throw wrongType(field, 'un elenco');
    value.forEach((entry, i) => {
      if (!isPlainObject(entry)) throw wrongType(`recipients[${i}]`, 'un oggetto');
      for (const key of GROUP_ENTRY_FIELDS) {
        if (entry[key] !== undefined && !isText(entry[key])) throw wrongType(`recipients[${i}].${key}`, 'un testo');
      }
    });
  }
}

const METADATA_TYPES: Record<string, [check: (v: unknown) => boolean, expected: string]> = {
  filename: [isText, 'un testo'],
  mime_type: [isText, 'un testo'],
  size: [(v) => isCount(v) && Number.isInteger(v), 'un numero intero non negativo'],
  is_voice: [(v) => typeof v === 'boolean', 'un booleano'],
  duration_sec: [isCount, 'un numero non negativo'],
  waveform: [(v) => Array.isArray(v) && v.length <= 1024 && v.every((x) => typeof x === 'number' && Number.isFinite(x)), 'un elenco di numeri'],
};

/** The clear metadata of an attachment or voice message: absent, or an object of known field types. */
export function checkMetadataTypes(metadata: unknown): void {
  if (metadata === undefined || metadata === null) return;
  if (!isPlainObject(metadata)) throw wrongType('metadata', 'un oggetto');
  for (const [field, [check, expected]] of Object.entries(METADATA_TYPES)) {
    if (metadata[field] !== undefined && !check(metadata[field])) throw wrongType(`metadata.${field}`, expected);
  }
}

/** The node ids of a new group's members: absent means none; anything but a list of texts is refused. */
export function memberNodeIds(value: unknown): string[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value) || !value.every(isText)) throw wrongType('member_node_ids', 'un elenco di id di nodo');
  return value;
}

/** A folder reference: a text, or null (or absent, or empty) for none; anything else is refused. */
export function folderIdOf(value: unknown): string | null {
  if (value === undefined || value === null || value === '') return null;
  if (!isText(value)) throw wrongType('folder_id', 'un testo o null');
  return value;
}

/**
 * A name as other users see it (a person's, a folder's, a group's, a node's, a file's): as given,
 * without what deceives, trimmed; the empty text when nothing shown is left. It is the page's own
 * rule, read from the page's file (`web/shown/names.ts`), so that the two cannot differ.
 */
export { stripUnshown } from '../../web/shown';

/** The first `max` UTF-16 units of `text`, without cutting a character's surrogate pair in two. */
export function cutText(text: string, max: number): string {
  const cut = text.slice(0, max);
  return /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}
