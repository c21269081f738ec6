// The names in the core's records (accounts, nicknames, nodes, groups, folders, file names in
// metadata), cleaned as the records are read, so that every screen shows them cleaned: the core
// is not trusted with what it relays (see shown/names.ts).

import { cleanName, sanitizeFilename } from '../shown';

/**
 * A file name as a record holds it, cleaned as file names are (its last part, escapes decoded);
 * absent or empty stays so, for the screen's own fallback.
 */
export const cleanFileName = (value: unknown): unknown => (typeof value === 'string' && value !== '' ? sanitizeFilename(value) : value);

/** `record` with the given text fields cleaned for showing (as names, unless said otherwise); every other field as it is. */
export function withCleanNames<T>(record: T, fields: readonly string[], clean: (value: unknown) => unknown = cleanName): T {
  if (!record || typeof record !== 'object' || Array.isArray(record)) return record;
  const out: Record<string, unknown> = { ...(record as Record<string, unknown>) };
  for (const field of fields) if (field in out) out[field] = clean(out[field]);
  return out as T;
}

/** The same for every record of a list. */
export function listWithCleanNames<T>(records: T[], fields: readonly string[]): T[] {
  return records.map((record) => withCleanNames(record, fields));
}
