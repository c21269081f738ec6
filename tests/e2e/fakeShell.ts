// A stand-in for the desktop shell's bridge object, installed before the page's scripts: the
// command channel and event registry of the shell, with the secure store, the PIN and its attempt
// counter kept in the page's memory, and a microphone that plays a steady tone.

export function installFakeShell(options: { failStatus: boolean }) {
  const store: Record<string, string> = {};
  const callbacks = new Map<number, (m: unknown) => void>();
  const listeners: Array<{ id: number; event: string; handler: number }> = [];
  let nextId = 1;
  let pin: string | null = null;
  let failed = 0;
  // The microphone: 240 ms of a steady 440 Hz tone at 8,000 Hz, 16-bit little-endian.
  const pcm = new Uint8Array(1920 * 2);
  const view = new DataView(pcm.buffer);
  for (let i = 0; i < 1920; i++) view.setInt16(2 * i, Math.round(Math.sin((2 * Math.PI * 440 * i) / 8000) * 0.3 * 32767), true);
  const tone = btoa(String.fromCharCode(...pcm));
  const state = { failStatus: options.failStatus, calls: [] as string[] };
  const shell = {
    registerCallback(fn: (m: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    unregisterListener(event: string, id: number) {
      const i = listeners.findIndex((l) => l.event === event && l.id === id);
      if (i >= 0) listeners.splice(i, 1);
    },
    async invoke(cmd: string, args: any = {}) {
      state.calls.push(cmd);
      switch (cmd) {
        case 'secure_store_get':
          return store[args.key] ?? null;
        case 'secure_store_set':
          store[args.key] = args.value;
          return null;
        case 'secure_store_delete':
          delete store[args.key];
          return null;
        case 'vault_pin_status':
          if (state.failStatus) throw 'Stato del PIN non disponibile.';
          return { has_pin: pin !== null, biometric_available: false, failed_attempts: failed };
        case 'vault_pin_set':
          pin = args.pin;
          return null;
        case 'vault_pin_verify':
          if (args.pin === pin) {
            failed = 0;
            return { valid: true, remaining_attempts: 5, wiped: false };
          }
          failed += 1;
          if (failed >= 5) {
            failed = 0;
            delete store.session;
            delete store.credentials;
            return { valid: false, remaining_attempts: 0, wiped: true };
          }
          return { valid: false, remaining_attempts: 5 - failed, wiped: false };
        case 'event.listen': {
          const id = nextId++;
          listeners.push({ id, event: args.event, handler: args.handler });
          return id;
        }
        case 'event.unlisten':
          return null;
        case 'voice_record_start':
        case 'voice_record_cancel':
        case 'send_native_notification':
        // The browser keeps its own pace of collecting and giving memory back.
        case 'memory_freed':
          return null;
        case 'voice_call_pull_chunk':
          return { pcm_base64: tone, rms_level: 0.3 };
        case 'biometric_authenticate':
          return false;
        default:
          throw `unknown command ${cmd}`;
      }
    },
  };
  Object.assign(window, {
    __VELMORA_SHELL__: shell,
    __fakeShell: {
      state,
      store,
      emit(event: string, payload: unknown) {
        for (const l of listeners.filter((x) => x.event === event)) callbacks.get(l.handler)?.({ event, id: l.id, payload });
      },
      listenerCount: (event: string) => listeners.filter((l) => l.event === event).length,
      setFailedAttempts(n: number) {
        failed = n;
      },
    },
  });
}

