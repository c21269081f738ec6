// The user's local settings in the web view's local storage. Reads fall back to defaults,
// writes that storage refuses are ignored (the value still holds in memory for this run).

export const IDLE_MINUTES_KEY = 'vl_desktop_idle_mins';
export const FAVOURITE_DOCS_KEY = 'vl_fav_docs';
export const PINNED_CHATS_KEY = 'vl_pinned_chats';

export const IDLE_CHOICES = [1, 3, 5, 10] as const;
export type IdleMinutes = (typeof IDLE_CHOICES)[number];
export const DEFAULT_IDLE_MINUTES: IdleMinutes = 3;

export function parseIdleMinutes(raw: string | null | undefined): IdleMinutes {
  if (raw === null || raw === undefined) return DEFAULT_IDLE_MINUTES;
  const value = Number(raw);
  return (IDLE_CHOICES as readonly number[]).includes(value) ? (value as IdleMinutes) : DEFAULT_IDLE_MINUTES;
}

/** A stored JSON array; anything else (absent, not JSON, not an array) is the empty list. */
export function parseStoredList(raw: string | null | undefined): string[] {
  if (!raw) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? (parsed as string[]) : [];
  } catch {
    return [];
  }
}

/** Removes the value when the list holds it, else appends it at the end. */
export function toggleInList(list: readonly string[], value: string): string[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}

export function readSetting(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeSetting(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // Storage full or unavailable: the setting holds for this run only.
  }
}

export interface LocalSettings {
  idleMinutes: IdleMinutes;
  favouriteDocs: string[];
  pinnedChats: string[];
}

export function loadLocalSettings(): LocalSettings {
  return {
    idleMinutes: parseIdleMinutes(readSetting(IDLE_MINUTES_KEY)),
    favouriteDocs: parseStoredList(readSetting(FAVOURITE_DOCS_KEY)),
    pinnedChats: parseStoredList(readSetting(PINNED_CHATS_KEY)),
  };
}
