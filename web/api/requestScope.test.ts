// A request under the scope of the work that sends it, through the core's client and adapter: not
// sent once the scope has ended, its transfer stopped when the scope ends, and its reply, or its
// failure, handed to no one. The wire is a stand-in that holds every reply until the test lets it go.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiClient, setUnauthorizedHandler } from './client';
import { coreAdapter, type CoreSender } from './coreAdapter';
import { Scope } from '../sender/scope';

/**
 * The wire: what was sent, with the transfer's signal, and one gate that lets every reply go;
 * /api/live is answered 200, any other path `status`.
 */
function wire(status: number) {
  const sent: Array<{ url: string; signal: AbortSignal }> = [];
  let open!: () => void;
  const gate = new Promise<void>((resolve) => (open = resolve));
  const send: CoreSender = async (request, signal) => {
    sent.push({ url: request.url, signal });
    await gate;
    const answer = new URL(request.url).pathname === '/api/live' ? 200 : status;
    return { status: answer, statusText: '', headers: { 'content-type': 'application/json' }, body: '{"ok":true}', errorText: '{}' };
  };
  return { sent, open, adapter: coreAdapter(send) };
}

/** Whether `request` settled (either way) by the time a live request sent beside it has. */
async function settlesBeside(request: Promise<unknown>, beside: Promise<unknown>): Promise<boolean> {
  let settled = false;
  request.then(
    () => (settled = true),
    () => (settled = true),
  );
  await beside.catch(() => undefined);
  await new Promise((resolve) => setTimeout(resolve, 0));
  return settled;
}

afterEach(() => setUnauthorizedHandler(null));

describe('a request under an ended scope', () => {
  it('is not sent, and its caller waits for nothing', async () => {
    const w = wire(200);
    const scope = new Scope();
    scope.end('logout');
    const request = ApiClient.get('/api/late', { adapter: w.adapter, scope });
    const beside = ApiClient.get('/api/live', { adapter: w.adapter, scope: new Scope() });
    w.open();
    expect(await settlesBeside(request, beside)).toBe(false);
    expect(w.sent.map((s) => new URL(s.url).pathname)).toEqual(['/api/live']);
  });

  // A 401 would otherwise run the session's end once more, after the session already ended.
  it.each([
    ['a reply', 200],
    ['a refusal', 500],
    ['a 401', 401],
  ])('on its way when the scope ends: its transfer stops and %s is handed to no one', async (_what, status) => {
    const w = wire(status);
    const unauthorized = vi.fn();
    setUnauthorizedHandler(unauthorized);
    const scope = new Scope();
    const request = ApiClient.get('/api/late', { adapter: w.adapter, scope });
    await vi.waitFor(() => expect(w.sent).toHaveLength(1));
    scope.end('lock');
    expect(w.sent[0].signal.aborted).toBe(true);
    const beside = ApiClient.get('/api/live', { adapter: w.adapter, scope: new Scope() });
    w.open();
    expect(await settlesBeside(request, beside)).toBe(false);
    expect(unauthorized).not.toHaveBeenCalled();
  });

  it("ended by the session's end that its own 401 runs: its failure is handed to no one", async () => {
    const w = wire(401);
    const scope = new Scope();
    setUnauthorizedHandler(() => scope.end('lostSession'));
    const request = ApiClient.get('/api/late', { adapter: w.adapter, scope });
    const beside = ApiClient.get('/api/live', { adapter: w.adapter, scope: new Scope() });
    w.open();
    expect(await settlesBeside(request, beside)).toBe(false);
    expect(scope.ended).toBe(true);
  });

  it('is handed its reply while the scope lives', async () => {
    const w = wire(200);
    const request = ApiClient.get('/api/live', { adapter: w.adapter, scope: new Scope() });
    w.open();
    await expect(request).resolves.toMatchObject({ data: { ok: true } });
  });
});
