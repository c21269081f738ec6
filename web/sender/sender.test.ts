import { describe, expect, it } from 'vitest';
import { REPLY_REFUSED, sendRequest } from './sender';

/** A core whose reply never ends; `seen` is the signal the sending gave the transfer. */
function endlessCore(headers: Record<string, string> = {}) {
  const seen: { signal?: AbortSignal } = {};
  const send = (async (_url: string, init: RequestInit) => {
    seen.signal = init.signal!;
    const chunk = new Uint8Array(64 * 1024);
    const body = new ReadableStream<Uint8Array>({ pull: (c) => c.enqueue(chunk) });
    return new Response(body, { status: 200, headers });
  }) as typeof fetch;
  return { send, seen };
}

const readAll = async (body: ReadableStream<Uint8Array> | null) => {
  const reader = body!.getReader();
  while (!(await reader.read()).done);
};

describe('a reply past its bound', () => {
  it.each([
    ['while it streams', {}],
    ['when it announces more', { 'content-length': String(10 * 1024 * 1024) }],
  ])('is refused and its transfer aborted, %s', async (_when, headers) => {
    const { send, seen } = endlessCore(headers);
    const request = { url: 'http://core/x', method: 'GET', headers: {}, limit: 1024 * 1024 };
    await expect(sendRequest(request, new AbortController().signal, readAll, send)).rejects.toMatchObject({ name: REPLY_REFUSED });
    expect(seen.signal?.aborted).toBe(true);
  });

  it('leaves a reply within its bound running, and ends it with the caller', async () => {
    const { send, seen } = endlessCore();
    const caller = new AbortController();
    const reply = await sendRequest({ url: 'http://core/x', method: 'GET', headers: {} }, caller.signal, async (body) => body, send);
    expect(seen.signal?.aborted).toBe(false);
    caller.abort();
    expect(seen.signal?.aborted).toBe(true);
    (reply.body as ReadableStream).cancel().catch(() => undefined);
  });
});
