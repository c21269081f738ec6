// Encrypted voice calls heard for real: two instances of the real program (each with its own
// home, display and private PulseAudio server: a pipe source fed a tone as its microphone, a null
// sink as its speaker, recorded from its monitor) call each other through one stand-in core. A
// third node, played by the core's simulated-node client, joins a group call: it decrypts what
// the programs send and sends a tone of its own.
//
//   node --import tsx --test tests/desktop/call.test.mjs

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, test } from 'node:test';

import { befriend, TestUser } from '../../core/testing/index.ts';
import { Station, groupRow, heardUntil, peerRow } from './call-rig.mjs';
import { waitFor } from './driver.mjs';
import { buildProgram, CORE, coreCall, startCore } from './road.mjs';
import { amplitude, dominantFrequency } from './tone.mjs';
import { CAPTURE_RETRY_MS } from '../../web/calls/captureGate.ts';
import { it as texts } from '../../web/i18n/it.ts';

const PIN = '318604';
const A_TONE = 440;
const B_TONE = 660;
const C_TONE = 740;
// B's voice changes to this while A's page stands still: A must hear it without B's backlog first.
const B_LATER_TONE = 520;
// A tone that plays at amplitude 0.5 into a microphone comes out of the other side's speaker at
// about that level; a tone that is not playing reads as (next to) nothing.
const HEARD = 0.1;
const STEADY = 0.35;
const SILENT = 0.02;

let core;
let a;
let b;
let users;
let carla;

before(async () => {
  const binary = buildProgram();
  core = await startCore();
  [a, b] = await Promise.all([Station.open(binary, 'A'), Station.open(binary, 'B')]);
  users = await Promise.all([0, 1, 2].map(() => TestUser.register(CORE)));
  const [ana, bea, car] = users;
  await befriend(ana, bea);
  await befriend(car, ana);
  await befriend(car, bea);
  carla = await car.enrol('carla-pc');
});

after(async () => {
  if (process.env.VELMORA_E2E_LOG) process.stderr.write(`A:\n${a?.log()}\nB:\n${b?.log()}\n`);
  await Promise.all([a?.close(), b?.close()]);
  await core?.stop();
});

/** How loud a station's speaker played `freq` over the last `ms` milliseconds. */
const heard = (s, freq, ms = 1000) => amplitude(s.ear.last(ms), s.ear.rate, freq);

const waitHeard = (s, freq, what) =>
  waitFor(() => heard(s, freq) >= HEARD, { what: `${what} on ${s.name}'s speaker`, timeout: 20000, interval: 250 });

// Steady: the tone fills the last second (playback starts with gaps while its lead settles).
const waitSteady = (s, freq, what) =>
  waitFor(() => heard(s, freq) >= STEADY, { what: `${what} steady on ${s.name}'s speaker`, timeout: 20000, interval: 250 });

// Gone: not a gap in arrival (those last well under a second once playback is steady).
const waitSilent = (s, freq, what) =>
  waitFor(() => heard(s, freq, 1500) <= SILENT, { what: `${what} gone from ${s.name}'s speaker`, timeout: 20000, interval: 250 });

/** The fingerprint of a call key as both ends show it. */
function fingerprintOf(key) {
  const hex = createHash('sha256').update(key).digest('hex').toUpperCase();
  return [0, 4, 8, 12].map((i) => hex.slice(i, i + 4)).join(' · ');
}

/**
 * The strongest frequencies of what a speaker played since `since` (its performance.now()), in
 * windows of 100 ms that carry sound: the tones it played, in order.
 */
function tonesPlayed(s, since) {
  const rate = s.ear.rate;
  const all = s.ear.samples(s.ear.indexAt(since));
  const win = rate / 10;
  const found = [];
  for (let i = 0; i + win <= all.length; i += win) {
    const w = all.subarray(i, i + win);
    let sum = 0;
    for (const x of w) sum += x * x;
    if (Math.sqrt(sum / win) > 0.002) found.push(dominantFrequency(w, rate, 300, 1000));
  }
  return found;
}

/** A station's media requests in the core's request log, oldest first. */
const syncsOf = ({ requests }, s) => requests.filter((r) => r.path.endsWith('/sync') && r.body?.node_id === s.node.node_id);

/** The longest time between two media requests of a station in the core's request log (ms). */
function longestSyncGap(log, s) {
  const times = syncsOf(log, s).map((r) => Date.parse(r.at));
  return times.slice(1).reduce((gap, at, i) => Math.max(gap, at - times[i]), 0);
}

const near = (list, freq, tolerance = 6) => list.some((f) => Math.abs(f - freq) <= tolerance);

test('the page plays sound through the web view into the PulseAudio speaker', async () => {
  const since = performance.now();
  await a.app.exec(`const c = new AudioContext(); const o = c.createOscillator(); o.frequency.value = 523;
    o.connect(c.destination); o.start(); o.stop(c.currentTime + 0.6); o.onended = () => c.close();`);
  await waitFor(() => near(tonesPlayed(a, since), 523, 3), { what: 'the page oscillator on A\'s speaker', timeout: 20000, interval: 250 });
});

test('two programs in a 1:1 call hear each other', async (t) => {
  const [ana, bea] = users;
  await t.test('both sign in and enrol', async () => {
    await Promise.all([a.signIn(ana, 'Ana Desk', PIN), b.signIn(bea, 'Bea Desk', PIN)]);
    a.pulse.feedTone(A_TONE);
    b.pulse.feedTone(B_TONE);
  });

  let ringStart;
  await t.test('A calls B: both ring, B with the incoming tone', async () => {
    ringStart = performance.now();
    await a.callFromConversation(peerRow(b.node));
    const outgoing = await a.waitOverlay('ringing');
    assert.equal(outgoing.direction, 'outgoing');
    assert.equal(outgoing.title, 'Bea Desk');
    const incoming = await b.waitOverlay('ringing');
    assert.equal(incoming.direction, 'incoming');
    assert.equal(incoming.title, 'Ana Desk');
    // The incoming ring rises from 587.33 Hz to 880 Hz; the outgoing one is 440 Hz.
    await waitFor(() => {
      const tones = tonesPlayed(b, ringStart);
      return near(tones, 587) && near(tones, 880);
    }, { what: 'the incoming ring tone on B\'s speaker', timeout: 20000, interval: 250 });
    await waitFor(() => near(tonesPlayed(a, ringStart), 440), { what: 'the outgoing ring tone on A\'s speaker', timeout: 20000, interval: 250 });
  });

  await t.test('B answers: the same fingerprint on both sides, and each hears the other', async () => {
    await b.clickTestId('call-answer');
    const [atA, atB] = await Promise.all([a.waitOverlay('active'), b.waitOverlay('active')]);
    await waitFor(async () => /^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/.test((await a.overlay()).fingerprint), { what: 'A\'s fingerprint' });
    await waitFor(async () => /^[0-9A-F]{4}( · [0-9A-F]{4}){3}$/.test((await b.overlay()).fingerprint), { what: 'B\'s fingerprint' });
    assert.equal((await a.overlay()).fingerprint, (await b.overlay()).fingerprint);
    assert.ok(atA.statusLine && atB.statusLine);

    await Promise.all([waitHeard(b, A_TONE, 'A\'s voice'), waitHeard(a, B_TONE, 'B\'s voice')]);
    // Nobody hears their own voice back, and the ring tones have stopped.
    assert.ok(near([dominantFrequency(b.ear.last(1000), b.ear.rate)], A_TONE, 3), 'A\'s voice is what B hears most');
    assert.ok(near([dominantFrequency(a.ear.last(1000), a.ear.rate)], B_TONE, 3), 'B\'s voice is what A hears most');
    assert.ok(heard(a, A_TONE) <= SILENT, `A hears itself: ${heard(a, A_TONE)}`);
    assert.ok(heard(b, B_TONE) <= SILENT, `B hears itself: ${heard(b, B_TONE)}`);
  });

  await t.test('mute on A silences A at B, while B still reaches A', async (t) => {
    await waitSteady(b, A_TONE, 'A\'s voice');
    const pressed = performance.now();
    await a.clickTestId('call-mute');
    assert.equal((await a.overlay()).muteLabel, texts.mutedActiveBtn);
    await waitSilent(b, A_TONE, 'A\'s voice');
    // Not what was queued before the press: the queue is kept to the jitter of arrival.
    const delay = heardUntil(b.ear, A_TONE, pressed, HEARD);
    t.diagnostic(`mute heard at B ${delay.toFixed(0)} ms after the press`);
    assert.ok(heard(a, B_TONE) >= HEARD, `B's voice at A: ${heard(a, B_TONE)}`);
    await a.clickTestId('call-mute');
    assert.equal((await a.overlay()).muteLabel, texts.muteBtn);
    await waitHeard(b, A_TONE, 'A\'s voice again after unmuting');
  });

  await t.test('speaker off on B: B plays nothing, while A still hears B', async () => {
    await waitSteady(b, A_TONE, 'A\'s voice');
    await b.clickTestId('call-speaker');
    await waitSilent(b, A_TONE, 'A\'s voice');
    assert.ok(heard(a, B_TONE) >= HEARD, `B's voice at A: ${heard(a, B_TONE)}`);
    await b.clickTestId('call-speaker');
    await waitHeard(b, A_TONE, 'A\'s voice with B\'s speaker back on');
  });

  await t.test('A minimised and left: A goes quiet at B, and is heard again once shown and focused', async (t) => {
    await waitSteady(b, A_TONE, 'A\'s voice');
    await coreCall('DELETE', '/__test/requests');
    await a.app.minimize();
    await a.desk.focusAway();
    await waitSilent(b, A_TONE, 'A\'s voice');
    // Nothing is captured while A stays away, past the call's retry of a failed capture start:
    // A's media requests, one each turn, seen by the core over longer than that retry carry no
    // audio. The call is held and the window does not lock.
    await waitFor(async () => {
      const sent = syncsOf(await coreCall('GET', '/__test/requests'), a);
      const quiet = sent.slice(sent.findLastIndex((r) => r.body?.ciphertext) + 1).map((r) => Date.parse(r.at));
      // A turn after the retry was due, and the next, which would carry what that retry captured.
      const retried = quiet.findIndex((at) => at - quiet[0] > CAPTURE_RETRY_MS);
      return retried > 0 && quiet.length > retried + 1;
    }, { what: 'A\'s media requests without audio past the capture retry', timeout: 30000, interval: 250 });
    assert.ok(heard(b, A_TONE, 2500) <= SILENT, `A heard while away: ${heard(b, A_TONE, 2500)}`);
    assert.equal((await a.overlay())?.status, 'active');
    // Away, the page still asks for the others' audio every turn: the core must not take it for gone.
    t.diagnostic(`A's longest gap between media requests while away: ${longestSyncGap(await coreCall('GET', '/__test/requests'), a).toFixed(0)} ms`);
    await a.app.activate();
    await waitHeard(b, A_TONE, 'A\'s voice after coming back');
  });

  await t.test('A hangs up: both overlays end', async () => {
    await a.clickTestId('call-end');
    await Promise.all([a.waitOverlay(null), b.waitOverlay(null)]);
    await waitSilent(b, A_TONE, 'A\'s voice');
  });

  await t.test('A\'s media loop starts late: A hears B as B is now, not the backlog B sent meanwhile', async (t) => {
    await a.callFromConversation(peerRow(b.node));
    await b.waitOverlay('ringing');
    await b.clickTestId('call-answer');
    await b.waitOverlay('active');
    // A's page stands still: it learns of the answer, and starts its loop, only afterwards.
    const stalled = performance.now();
    const stall = a.stallPage(8000);
    await new Promise((r) => setTimeout(r, 7000));
    b.pulse.feedTone(B_LATER_TONE);
    await stall;
    const resumed = performance.now();
    await waitHeard(a, B_LATER_TONE, 'B\'s voice as it is now');
    const waited = performance.now() - resumed;
    t.diagnostic(`B's present voice at A ${waited.toFixed(0)} ms after A's page went on`);
    // Played back to back, the backlog would hold B's old voice for most of the time A stood
    // still. What A played of it before the present voice is counted in its speaker's sound,
    // which a busy machine does not stretch, and bound by the stall as measured in this run.
    const tones = tonesPlayed(a, resumed);
    const oldMs = 100 * tones.slice(0, tones.findIndex((f) => near([f], B_LATER_TONE))).filter((f) => near([f], B_TONE)).length;
    t.diagnostic(`A played ${oldMs} ms of B's old voice before the present one`);
    assert.ok(oldMs < (resumed - stalled) / 2, `A played ${oldMs} ms of B's old voice after resuming`);
    await a.clickTestId('call-end');
    await Promise.all([a.waitOverlay(null), b.waitOverlay(null)]);
    b.pulse.feedTone(B_TONE);
  });
});

/** The simulated node's side of a call: every 240 ms one frame of its tone, and what it hears. */
function simulatedVoice(node, call, key, freq) {
  const heardFrom = new Map();
  let lastSeq = 0;
  let phase = 0;
  let stopped = false;
  let status = 'active';
  const frame = () => {
    const pcm = new Uint8Array(1920 * 2);
    const view = new DataView(pcm.buffer);
    for (let k = 0; k < 1920; k++, phase++) view.setInt16(2 * k, Math.round(16000 * Math.sin((2 * Math.PI * freq * phase) / 8000)), true);
    return pcm;
  };
  const loop = (async () => {
    while (!stopped) {
      const turn = performance.now();
      const r = await node.speak(call.id, key, lastSeq, frame());
      status = r.status;
      if (status === 'ended') break;
      for (const f of r.frames) {
        lastSeq = Math.max(lastSeq, f.seq);
        const pcm = Buffer.from(f.pcm);
        const samples = Array.from({ length: pcm.length / 2 }, (_, i) => pcm.readInt16LE(2 * i) / 32768);
        heardFrom.set(f.sender, [...(heardFrom.get(f.sender) ?? []), ...samples].slice(-8000));
      }
      await new Promise((r) => setTimeout(r, Math.max(0, 240 - (performance.now() - turn))));
    }
  })();
  return {
    /** The strongest frequency of the last second received from a node, or 0. */
    toneFrom: (nodeId) => {
      const s = heardFrom.get(nodeId);
      return s && s.length >= 4000 ? dominantFrequency(s, 8000, 300, 1000) : 0;
    },
    status: () => status,
    stop: async () => {
      stopped = true;
      await loop;
    },
  };
}

test('a group call of three nodes: every member hears the others', async (t) => {
  const car = users[2];
  const group = (await car.http.ok('POST', '/api/mesh/groups', { name: 'Squadra', creator_node_id: carla.id, member_node_ids: [a.node.node_id, b.node.node_id] })).group;
  let voice;

  await t.test('A starts the group call from the group conversation; B and the third node answer', async () => {
    await a.callFromConversation(groupRow(group));
    const outgoing = await a.waitOverlay('ringing');
    assert.equal(outgoing.title, `${texts.groupCallPrefix} · Squadra`);
    await b.waitOverlay('ringing');
    await b.clickTestId('call-answer');
    const ringing = await waitFor(() => carla.activeCall(), { what: 'the call at the third node' });
    assert.equal(ringing.group_id, group.id);
    const { call, key } = await carla.answerCall(ringing);
    voice = simulatedVoice(carla, call, key, C_TONE);
    await Promise.all([a.waitOverlay('active'), b.waitOverlay('active')]);
    // Everyone computes the same fingerprint from the same key.
    for (const s of [a, b]) {
      await waitFor(async () => (await s.overlay()).fingerprint === fingerprintOf(key), { what: `${s.name}'s fingerprint of the group key` });
    }
  });

  await t.test('each speaker carries the other two voices, and the third node hears both programs', async () => {
    await Promise.all([
      waitHeard(a, B_TONE, 'B\'s voice'),
      waitHeard(a, C_TONE, 'the third node\'s voice'),
      waitHeard(b, A_TONE, 'A\'s voice'),
      waitHeard(b, C_TONE, 'the third node\'s voice'),
      waitFor(() => near([voice.toneFrom(a.node.node_id)], A_TONE, 3), { what: 'A\'s voice at the third node', timeout: 20000, interval: 250 }),
      waitFor(() => near([voice.toneFrom(b.node.node_id)], B_TONE, 3), { what: 'B\'s voice at the third node', timeout: 20000, interval: 250 }),
    ]);
    assert.ok(heard(a, A_TONE) <= SILENT && heard(b, B_TONE) <= SILENT, 'nobody hears their own voice back');
  });

  await t.test('the caller hangs up: the call ends for everyone', async () => {
    await a.clickTestId('call-end');
    await Promise.all([a.waitOverlay(null), b.waitOverlay(null)]);
    await waitFor(() => voice.status() === 'ended', { what: 'the end at the third node' });
    await voice.stop();
  });
});

test('B\'s window closes mid-call: A soon says that B is not heard, and the call ends when the core says so', async (t) => {
  await a.callFromConversation(peerRow(b.node));
  await b.waitOverlay('ringing');
  await b.clickTestId('call-answer');
  await Promise.all([a.waitOverlay('active'), b.waitOverlay('active')]);
  await waitHeard(a, B_TONE, 'B\'s voice');
  assert.equal((await a.overlay()).linkLine, '');
  await coreCall('DELETE', '/__test/requests');
  const closed = performance.now();
  // The window manager's close ends the program at once: no hang-up reaches the core.
  await b.app.close();
  // Shown while the call still runs, long before the core gives up on B.
  const seen = await waitFor(async () => {
    const o = await a.overlay();
    if (o?.status !== 'active') return 'ended';
    return o.linkLine === texts.peerNotHeardStatus ? 'not heard' : null;
  }, { what: 'A saying that B is not heard', timeout: 20000, interval: 100 });
  assert.equal(seen, 'not heard', 'A\'s call ended before it said that B is not heard');
  t.diagnostic(`"${texts.peerNotHeardStatus}" on A ${(performance.now() - closed).toFixed(0)} ms after B's window closed`);
  await a.waitOverlay(null, 60000);
  t.diagnostic(`A's call ended ${(performance.now() - closed).toFixed(0)} ms after B's window closed`);
  const { requests } = await coreCall('GET', '/__test/requests');
  assert.ok(!requests.some((r) => r.path.endsWith('/hangup')), 'the call was hung up, not ended by the core');
  // A's page kept asking for B's audio until the core ended the call.
  assert.ok(syncsOf({ requests }, a).length > 0, 'A went on asking for B\'s audio');
  // B comes back as it was, for the tests after this one.
  await b.relaunch(PIN);
});

test('a logout with a held call hangs it up: the caller\'s overlay ends', async () => {
  // A's vault is locked: an incoming call is held there, not shown, and the lock screen offers
  // the logout.
  await a.clickTestId('lock-button');
  await waitFor(() => a.app.find(`button[aria-label="${texts.logout}"]`), { what: 'A\'s lock screen' });
  await a.app.exec('performance.clearResourceTimings()');
  await b.callFromConversation(peerRow(a.node));
  await b.waitOverlay('ringing');
  const rang = Date.now();
  // A's active-call poll has brought the call since it rang.
  await waitFor(
    () => a.app.exec(`return performance.getEntriesByType('resource').some((e) => e.name.includes('/api/mesh/calls/active') && performance.timeOrigin + e.responseEnd > ${rang})`),
    { what: 'A\'s poll holding the call', timeout: 20000, interval: 250 },
  );
  await a.clickCss(`button[aria-label="${texts.logout}"]`);
  await waitFor(() => a.app.find('[data-testid="login-form"]'), { what: 'A\'s sign-in screen' });
  // Without the hang-up, B would ring on until the core gives up on the call (60 s).
  await b.waitOverlay(null);
});
