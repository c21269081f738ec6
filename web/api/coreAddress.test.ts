import { afterEach, describe, expect, it, vi } from 'vitest';
import { fileURLToPath } from 'node:url';
import { resolveConfig } from 'vite';
import axios from 'axios';
import { plainNetworkCoreRefusal } from './coreAddress';

describe('a core reached in clear', () => {
  it.each<[string | undefined, boolean]>([
    ['http://127.0.0.1:8787', false],
    ['http://127.1.2.3', false],
    ['http://localhost:8787', false],
    ['http://LOCALHOST', false],
    ['http://[::1]:8787', false],
    ['https://core.example', false],
    ['https://192.168.1.20:8443', false],
    ['velmora://app', false],
    ['', false],
    [undefined, false],
    ['http://192.168.1.20:8787', true],
    ['http://core.example', true],
    ['http://128.0.0.1', true],
    ['http://localhost.example.com', true],
    ['http://127.0.0.1.example.com', true],
    ['http://[::2]', true],
    ['HTTP://10.0.0.7', true],
  ])('%s refused: %s', (address, refused) => {
    const refusal = plainNetworkCoreRefusal(address);
    if (refused) expect(refusal).toMatch(/plain http:\/\/.*https:\/\//s);
    else expect(refusal).toBeNull();
  });
});

describe('the build', () => {
  const configFile = fileURLToPath(new URL('../vite.config.ts', import.meta.url));
  afterEach(() => vi.unstubAllEnvs());

  it.each([
    ['http://10.0.0.7:8787', true],
    ['https://core.example', false],
    ['http://127.0.0.1:8787', false],
  ])('for a core at %s fails: %s', async (address, fails) => {
    vi.stubEnv('VITE_CORE_BASE_URL', address);
    const resolving = resolveConfig({ configFile, logLevel: 'silent' }, 'build', 'production');
    if (fails) await expect(resolving).rejects.toThrow(/plain http:\/\//);
    else await expect(resolving).resolves.toBeTruthy();
  }, 60_000);
});

describe('the client of a page built for a core reached in clear', () => {
  afterEach(() => {
    vi.unstubAllEnvs();
    vi.resetModules();
  });

  it('sends nothing, and every request fails with the reason', { timeout: 60_000 }, async () => {
    vi.resetModules();
    vi.stubEnv('VITE_CORE_BASE_URL', 'http://192.168.1.20:8787');
    vi.doMock('../bridge/nativeBridge', () => ({
      loadCredentials: async () => ({ email: 'ana@example.org', password: 'pw' }),
      saveSession: async () => undefined,
    }));
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // Both clients of the module take this adapter: nothing may reach it.
    const adapter = vi.fn(async () => {
      throw new Error('sent');
    });
    const usual = axios.defaults.adapter;
    axios.defaults.adapter = adapter;
    const client = await import('./client').finally(() => (axios.defaults.adapter = usual));
    expect(client.transportRefusal).toMatch(/192\.168\.1\.20/);
    expect(error).toHaveBeenCalledWith(client.transportRefusal);
    await expect(client.ApiClient.post('/api/auth/login', { password: 'secret' })).rejects.toThrow(client.transportRefusal!);
    // The re-login has its own client: it yields no token and sends nothing either.
    expect(await client.silentRelogin()).toBeNull();
    expect(adapter).not.toHaveBeenCalled();
    error.mockRestore();
  });
});
