import { describe, expect, it } from 'vitest';
import { base64ToBytes } from '../bytes/base64';
import { firstPart, inParts, PART_BYTES, partOf } from './envelopeParts';
import { EnvelopeStream, isStreamedEnvelope } from './envelopeStream';

const content = Buffer.from(Uint8Array.from({ length: 4 * 1024 * 1024 + 1000 }, (_, i) => (i * 2654435761) >>> 24)).toString('base64');
const text = new TextEncoder().encode(JSON.stringify({ key_encapsulation: { kem_ciphertext: 'QUJD' }, content_encryption: { nonce: 'TjEy', ciphertext: content }, metadata: { filename: 'a.bin' } }));
const TAG = '"v1"';

/** A core that sends parts of `text`, each after a delay that makes later parts come first. */
function partsCore(answer: (from: number, to: number, init: RequestInit) => Response | null = () => null) {
  const asked: Array<Record<string, string>> = [];
  const send = (async (_url: string, init: RequestInit) => {
    const headers = init.headers as Record<string, string>;
    asked.push({ ...headers, cache: String(init.cache) });
    const [from, to] = /bytes=(\d+)-(\d+)/.exec(headers.Range)!.slice(1).map(Number);
    await new Promise((r) => setTimeout(r, from === 0 ? 0 : (7 * (text.length - from)) % 13));
    const end = Math.min(to, text.length - 1);
    return (
      answer(from, to, init) ??
      new Response(text.slice(from, end + 1), { status: 206, headers: { 'content-range': `bytes ${from}-${end}/${text.length}`, etag: TAG } })
    );
  }) as typeof fetch;
  return { send, asked };
}

async function download(send: typeof fetch) {
  const request = firstPart({ url: 'http://core/env', method: 'GET', headers: { Authorization: 'Bearer t' } });
  const reply = await send(request.url, { headers: request.headers });
  const headers = Object.fromEntries(reply.headers.entries());
  const part = partOf(reply.status, headers)!;
  const stream = new EnvelopeStream(part.total);
  await inParts(stream, reply.body, { ...request, headers: { Authorization: 'Bearer t' } }, new AbortController().signal, { status: 206, statusText: '', headers }, part, send);
  return stream.finish();
}

describe('an envelope downloaded in parts', () => {
  it('is put together in order, every part asked for under the first one\'s tag', async () => {
    const { send, asked } = partsCore();
    const read = await download(send);
    expect(isStreamedEnvelope(read) && Buffer.from(read.sealed.whole()).equals(Buffer.from(base64ToBytes(content)))).toBe(true);
    expect(asked.length).toBe(Math.ceil(text.length / PART_BYTES));
    expect(asked.slice(1).every((h) => h['If-Match'] === TAG && h.Authorization === 'Bearer t' && h.cache === 'no-store')).toBe(true);
  });

  it.each([
    ['another tag (the envelope changed)', () => new Response('{}', { status: 412 })],
    ['the whole envelope', () => new Response(text, { status: 200 })],
    ['another part', (from: number, to: number) => new Response(text.slice(from + 1, to + 2), { status: 206, headers: { 'content-range': `bytes ${from + 1}-${to + 1}/${text.length}` } })],
    ['a part cut short', (from: number, to: number) => new Response(text.slice(from, to), { status: 206, headers: { 'content-range': `bytes ${from}-${to}/${text.length}` } })],
  ])('fails when a later part answers with %s', async (_name, wrong) => {
    const { send } = partsCore((from, to) => (from > PART_BYTES ? wrong(from, Math.min(to, text.length - 1)) : null));
    await expect(download(send)).rejects.toThrow(/Part/);
  });

  it('asks for each later part only once the one before is read, and stops when a body breaks', async () => {
    const { send, asked } = partsCore();
    const signals: AbortSignal[] = [];
    const watched = ((url: string, init: RequestInit) => (signals.push(init.signal!), send(url, init))) as typeof fetch;
    const part = { to: PART_BYTES - 1, total: text.length };
    const head = { status: 206, statusText: '', headers: { etag: TAG } };
    // A first body that gives one piece, lets the download run a while, then fails.
    let askedMeanwhile = -1;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(text.slice(0, 1024));
      },
      async pull(c) {
        await new Promise((r) => setTimeout(r, 20));
        askedMeanwhile = asked.length;
        c.error(new Error('connection lost'));
      },
    });
    const stream = new EnvelopeStream(text.length);
    await expect(inParts(stream, body, { url: 'http://core/env', method: 'GET', headers: {} }, new AbortController().signal, head, part, watched)).rejects.toThrow('connection lost');
    // Parts waiting unread would sit in the web view's memory beside the one being read.
    expect([askedMeanwhile, asked.length]).toEqual([0, 0]);

    // A later part's body that breaks stops the download with the parts asked for.
    const broken = ((_url: string, init: RequestInit) => {
      signals.push(init.signal!);
      const range = /bytes=(\d+)-(\d+)/.exec(new Headers(init.headers).get('range') ?? '')!;
      const from = Number(range[1]);
      const to = Number(range[2]);
      const failing = new ReadableStream<Uint8Array>({
        start: (c) => (c.enqueue(text.slice(from, from + 10)), c.error(new Error('connection lost'))),
      });
      return Promise.resolve(new Response(failing, { status: 206, headers: { 'content-range': `bytes ${from}-${to}/${text.length}`, etag: TAG } }));
    }) as typeof fetch;
    const whole = new ReadableStream<Uint8Array>({ start: (c) => (c.enqueue(text.slice(0, PART_BYTES)), c.close()) });
    await expect(inParts(new EnvelopeStream(text.length), whole, { url: 'http://core/env', method: 'GET', headers: {} }, new AbortController().signal, head, part, broken)).rejects.toThrow();
    expect(signals.every((s) => s.aborted)).toBe(true);
  });

  it('takes a whole reply as no part', () => {
    expect(partOf(200, { 'content-range': 'bytes 0-1/2' })).toBeNull();
    expect(partOf(206, { 'Content-Range': 'bytes 5-9/20' })).toEqual({ from: 5, to: 9, total: 20 });
    expect(() => partOf(206, {})).toThrow();
  });
});
