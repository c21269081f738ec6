// Two (or more) real programs that call each other, shared by the call test and the latency
// benchmark. Each station is one program with a home of its own, its own display (Xvfb and
// openbox, so every window keeps its focus) and its own private PulseAudio server: a pipe source
// as its microphone and a null sink as its speaker, whose monitor the station records.
//
//   const a = await Station.open(binary, 'a');
//   await a.signIn(user, 'Ana Desk', PIN);
//   a.pulse.feedTone(440); ... a.ear.last(500) ... await a.overlay()
//   await a.close();

import path from 'node:path';

import { webProcessPid } from '../../bench/process-memory.mjs';
import { Desktop, waitFor } from './driver.mjs';
import { PulseServer } from './pulse-server.mjs';
import { pageOf, root } from './road.mjs';
import { amplitude } from './tone.mjs';

// GStreamer's plugin registry, shared by the stations and kept between runs: each fresh home
// would otherwise scan every plugin again when its page first plays a sound.
const GST_REGISTRY = path.join(root, 'build', 'gstreamer-registry.bin');

/** The page's call overlay as the test reads it, or null while none shows. */
const OVERLAY = `const o = document.querySelector('[data-testid="call-overlay"]');
  if (!o) return null;
  const text = (id) => { const e = o.querySelector('[data-testid="' + id + '"]'); return e ? e.textContent : null; };
  return { status: o.getAttribute('data-call-status'), direction: o.getAttribute('data-call-direction'),
    title: text('call-title'), fingerprint: text('call-fingerprint'), statusLine: text('call-status'),
    muteLabel: text('call-mute'), linkLine: text('call-link') };`;

export class Station {
  static async open(binary, name) {
    const s = new Station();
    s.name = name;
    s.pulse = await PulseServer.start({ speaker: true });
    try {
      s.desk = await Desktop.start({ binary, env: { ...s.pulse.env, GST_REGISTRY, VELMORA_CONSOLE: process.env.VELMORA_E2E_LOG ? '1' : '' } });
      s.app = await s.desk.launch();
      s.page = pageOf(s.app);
      s.ear = await s.pulse.listen();
    } catch (e) {
      await s.close();
      throw e;
    }
    return s;
  }

  /** Signs in, enrols this computer and sets the PIN; learns the node's id and KEM key. */
  async signIn(user, computerName, pin) {
    await this.page.login(user);
    await this.page.enrol(user, computerName);
    await this.page.setPin(pin);
    const stored = async (key) => JSON.parse((await this.app.invoke('secure_store_get', { key })).ok);
    const identity = await stored('node_identity');
    const keys = await stored('pqc_keys');
    this.node = { node_id: identity.id, kem_public_key: keys.kemPublicKey };
    return this.node;
  }

  overlay() {
    return this.app.exec(OVERLAY);
  }

  /** Waits until the overlay shows `status` ("ringing", "active") or, for null, until it is gone. */
  waitOverlay(status, timeout = 20000) {
    return waitFor(
      async () => {
        const o = await this.overlay();
        if (status === null) return o === null;
        return o?.status === status ? o : null;
      },
      { what: `${this.name}'s call overlay ${status ?? 'gone'}`, timeout },
    );
  }

  async clickTestId(id) {
    await this.app.click(await waitFor(() => this.app.find(`[data-testid="${id}"]`), { what: `${this.name}: ${id}` }));
  }

  async clickCss(css) {
    await this.app.click(await waitFor(() => this.app.find(css), { what: `${this.name}: ${css}` }));
  }

  /** Opens the chat section and the conversation with a peer node or a group, then presses call. */
  async callFromConversation(row) {
    await this.clickCss('[data-testid="sidebar"] nav button:nth-child(3)');
    await this.clickCss(row);
    await this.clickTestId('call-start');
  }

  log() {
    return this.desk?.log() ?? '';
  }

  /** Starts the program again after its window was closed, and unlocks it with the PIN. */
  async relaunch(pin) {
    this.app = await this.desk.launch();
    this.page = pageOf(this.app);
    await this.page.enterPin(pin);
    await waitFor(() => this.app.find('[data-testid="sidebar"]'), { what: `${this.name}'s shell after unlocking`, timeout: 30000 });
  }

  /** Stops this program's web process (the page, its timers and its audio) for `ms` milliseconds. */
  async stallPage(ms) {
    const pid = await waitFor(() => webProcessPid(this.desk.display), { what: `${this.name}'s web process` });
    process.kill(pid, 'SIGSTOP');
    try {
      await new Promise((r) => setTimeout(r, ms));
    } finally {
      process.kill(pid, 'SIGCONT');
    }
  }

  async close() {
    try {
      await this.desk?.stop();
    } finally {
      await this.pulse?.stop();
    }
  }
}

/** A 1:1 conversation's row in the chat list, and a group's. */
export const peerRow = (node) => `[data-testid="peer-row"][data-id="${node.node_id}"]`;
export const groupRow = (group) => `[data-testid="group-row"][data-id="${group.id}"]`;

/**
 * How long after `since` (performance.now()) a speaker's recording `ear` still carried `freq` at
 * `level` or more: the end of the last 50 ms window that does, or 0 when none does.
 */
export function heardUntil(ear, freq, since, level) {
  const from = ear.indexAt(since);
  const all = ear.samples(from);
  const win = ear.rate / 20;
  let last = 0;
  for (let i = 0; i + win <= all.length; i += win) if (amplitude(all.subarray(i, i + win), ear.rate, freq) >= level) last = i + win;
  return last === 0 ? 0 : ear.timeOf(from + last) - since;
}
