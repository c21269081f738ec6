// Error texts shown for failed actions. Each action picks which parts of a failure it shows,
// in which order, and the fixed text that ends the list.
//
// This module knows no requests: a failed request tells what came back through two fields that
// the request layer sets on it, `coreReply` ("none" when no reply came, "refused" when the page
// would not take the reply, "status" for an error status) and `response` (`status`, `data`).
// What the core wrote is shown cleaned and cut to a sane length; the request client's own texts
// ("Network Error", "Request failed with status code 403") are never shown.

import { cleanShownText } from '../shown';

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

/** What a failed request got back (see above); null for a failure that is not a request's. */
function coreReply(err: unknown): string | null {
  if (!err || typeof err !== 'object') return null;
  const e = err as { coreReply?: unknown; response?: { status?: unknown } };
  if (typeof e.coreReply === 'string') return e.coreReply;
  return typeof e.response?.status === 'number' ? 'status' : null;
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

/** A text of the core's as a screen shows it: cleaned as names are and cut; null for nothing. */
export function shownText(value: unknown): string | null {
  const text = asText(value);
  return (text && cleanShownText(text)) || null;
}

/**
 * The failure's own text: a rejected text itself, else the error's message. A failed request's
 * own text is what the core said (its `detail`, else its `message`), never the client's.
 */
export function ownText(err: unknown): string | null {
  if (typeof err === 'string') return err || null;
  if (coreReply(err)) {
    const body = replyBody(err);
    return asText(body?.detail) ?? asText(body?.message);
  }
  if (err && typeof err === 'object' && 'message' in err) return asText((err as { message: unknown }).message);
  return null;
}

/** Statuses of a gateway in front of the core that could not reach it. */
const GATEWAY_STATUSES: ReadonlySet<number | null> = new Set([502, 503, 504]);

/**
 * The first non-empty of the given sources, cleaned and cut, else the action's fixed text. A
 * request that got no reply at all shows `noReply` instead (the `coreUnreachable` of the caller's
 * dictionary): the core cannot be reached, and the action's fixed text would name the
 * wrong cause. So does a gateway's 502, 503 or 504 that says nothing more.
 */
export function errorText(
  err: unknown,
  sources: readonly ErrorSource[],
  fallback: string,
  noReply: string,
): string {
  if (coreReply(err) === 'none') return noReply;
  const body = replyBody(err);
  for (const source of sources) {
    const shown = shownText(source === 'own' ? ownText(err) : body?.[source]);
    if (shown) return shown;
  }
  if (coreReply(err) === 'status' && GATEWAY_STATUSES.has(errorStatus(err))) return noReply;
  return fallback;
}

/** The usual order: the reply's detail, its message, the failure's own text, the fixed text. */
export const FULL: readonly ErrorSource[] = ['detail', 'message', 'own'];
/** Actions that show only the reply's detail before their fixed text. */
export const DETAIL_ONLY: readonly ErrorSource[] = ['detail'];
/** Native rejections: the rejected text (or the error's message), then the fixed text. */
export const OWN_ONLY: readonly ErrorSource[] = ['own'];
