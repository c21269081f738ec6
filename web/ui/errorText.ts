// Error texts shown for failed actions. Each action picks which parts of a failure it shows,
// in which order, and the fixed text that ends the list.

import { gotNoReply } from '../api/reachability';

/** A field of the reply body, or the failure's own text. */
export type ErrorSource = 'detail' | 'message' | 'error' | 'own';

/** The reply body of a failed request, when the core answered. */
export function replyBody(err: unknown): Record<string, unknown> | null {
  if (!err || typeof err !== 'object') return null;
  const e = err as { response?: { data?: unknown }; data?: unknown; body?: unknown };
  const body = e.response?.data ?? e.data ?? e.body;
  return body && typeof body === 'object' ? (body as Record<string, unknown>) : null;
}

/** The HTTP status of a failed request, or null when no reply arrived. */
export function errorStatus(err: unknown): number | null {
  if (!err || typeof err !== 'object') return null;
  const e = err as { response?: { status?: unknown }; status?: unknown };
  const status = e.response?.status ?? e.status;
  return typeof status === 'number' ? status : null;
}

/**
 * A value as something that can be shown: null for nothing worth showing, the text itself, or
 * the JSON text of anything else (a structured `detail` must never reach React as a child).
 */
export function asText(value: unknown): string | null {
  if (value === undefined || value === null || value === '') return null;
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/** The failure's own text: a rejected text itself, else the error's message. */
export function ownText(err: unknown): string | null {
  if (typeof err === 'string') return err || null;
  if (err && typeof err === 'object' && 'message' in err) return asText((err as { message: unknown }).message);
  return null;
}

/**
 * The first non-empty of the given sources, else the action's fixed text. With `noReply` given,
 * a request that got no reply at all shows that text instead: the core cannot be reached, and
 * the request's own technical text ("Network Error") or the action's fixed text would name the
 * wrong cause.
 */
export function errorText(err: unknown, sources: readonly ErrorSource[], fallback: string, noReply?: string): string {
  if (noReply && gotNoReply(err)) return noReply;
  const body = replyBody(err);
  for (const source of sources) {
    const text = source === 'own' ? ownText(err) : asText(body?.[source]);
    if (text) return text;
  }
  return fallback;
}

/** The usual order: the reply's detail, its message, the failure's own text, the fixed text. */
export const FULL: readonly ErrorSource[] = ['detail', 'message', 'own'];
/** Actions that show only the reply's detail before their fixed text. */
export const DETAIL_ONLY: readonly ErrorSource[] = ['detail'];
/** Native rejections: the rejected text (or the error's message), then the fixed text. */
export const OWN_ONLY: readonly ErrorSource[] = ['own'];
