// Mouth-to-ear latency of a call between two real programs on this machine, in both directions
// and through the events that used to leave delay in the call for good: the time from a tone
// burst entering one program's microphone (the pipe source of its private PulseAudio server) to
// its onset on the other's speaker (the monitor of its null sink).
//
// Phases: a late join (the caller's page stands still for 3 s right after the answer, so its media
// loop starts late and its first answer holds a backlog); both directions steady; three 1 s stops
// (SIGSTOP) of the receiving page's web process, then three of the sending page's, with bursts
// right after each; and mute: how long after A's mute button B still plays A's steady tone.
//
// A small relay between the programs and the stand-in core timestamps every media request; the
// benchmark derives the call key from A's stored keys, so it can open the frames and find each
// burst in them, and it notes in each page when each received frame is scheduled to play. Each
// burst's latency then splits into:
//   accumulation  the onset waits in the sender's recorder until the next pull (up to one frame)
//   turn          the sender's capture delay, pull, sealing and request, until the core has it
//   relay         the frame waits in the core until a media request of the receiver takes it
//   decode        the receiver gets and opens the frame, until it schedules it
//   lead          how far ahead of the receiver's audio clock the onset is scheduled (30 ms at
//                 least, more while the sender's queue runs ahead)
//   output        from the scheduled time to the sound on the speaker (web view, GStreamer,
//                 PulseAudio)
// and is set against the design's floor: one 240 ms frame plus one turn (the median turn
// measured here). The machine's load is printed with the figures.
//
//   node --import tsx bench/call-latency.bench.mjs [bursts per steady direction]  (after scripts/setup.sh)
// Uses VELMORA_E2E_CORE_PORT (the programs' core address, where the relay listens) and the port
// after it (the core itself).

import { createServer, request } from 'node:http';
import { loadavg } from 'node:os';

import { befriend, pqc, TestUser } from '../core/testing/index.ts';
import { heardUntil, Station, peerRow } from '../tests/desktop/call-rig.mjs';
import { waitFor } from '../tests/desktop/driver.mjs';
import { amplitude } from '../tests/desktop/tone.mjs';
import { buildProgram, CORE_PORT, startCore } from '../tests/desktop/road.mjs';

const bursts = Number(process.argv[2] ?? 10);
const TONE_HZ = 500;
const RATIO_GOAL = 1.5;
const FRAME_MS = 240;
const BURST_HZ = 600;
const BURST_MS = 300;
const LEVEL = 0.1; // onset: the first sample this loud (the burst's amplitude is 0.5)
const PIN = '318604';

const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sorted = (xs) => [...xs].sort((x, y) => x - y);
const pct = (xs, p) => sorted(xs)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const median = (xs) => pct(xs, 50);
const ms = (x) => x.toFixed(0).padStart(5);

/** Forwards everything to the core and hands each media request, timed, to `onSync`. */
function startRelay(port, corePort, onSync) {
  const server = createServer((req, res) => {
    const body = [];
    req.on('data', (c) => body.push(c));
    req.on('end', () => {
      const arrived = now();
      const sent = Buffer.concat(body);
      const up = request({ host: '127.0.0.1', port: corePort, method: req.method, path: req.url, headers: req.headers }, (r) => {
        const out = [];
        r.on('data', (c) => out.push(c));
        r.on('end', () => {
          const reply = Buffer.concat(out);
          const departed = now();
          res.writeHead(r.statusCode, r.headers);
          res.end(reply);
          if (req.method === 'POST' && /^\/api\/mesh\/calls\/[^/]+\/sync/.test(req.url)) {
            onSync({ arrived, departed, request: JSON.parse(sent), reply: JSON.parse(reply) });
          }
        });
      });
      up.on('error', (e) => {
        res.writeHead(502);
        res.end(String(e));
      });
      up.end(sent);
    });
  });
  // Idle connections stay open longer than any client keeps them, so none is reused as it closes.
  server.keepAliveTimeout = 65_000;
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server)));
}

/** Notes in the page each received frame that carries sound: when it was scheduled, and where. */
const NOTE_PLAYBACK = `const start = AudioBufferSourceNode.prototype.start;
  window.__played = [];
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    const data = this.buffer ? this.buffer.getChannelData(0) : null;
    let onset = -1;
    if (data) for (let i = 0; i < data.length; i++) if (Math.abs(data[i]) >= ${LEVEL}) { onset = i; break; }
    if (onset >= 0) window.__played.push({ at: performance.timeOrigin + performance.now(), when, current: this.context.currentTime,
      onset, rate: this.buffer.sampleRate });
    return start.call(this, when, ...rest);
  };`;

/** The first sample of 16-bit PCM that is as loud as an onset, or -1. */
function onsetIn(pcm) {
  const bytes = Buffer.from(pcm.buffer, pcm.byteOffset, pcm.length);
  for (let i = 0; 2 * i + 1 < bytes.length; i++) if (Math.abs(bytes.readInt16LE(2 * i)) >= LEVEL * 32768) return i;
  return -1;
}

/** Index of the first loud sample that a speaker played after `time` (its performance.now()), or -1. */
function heardSince(ear, time) {
  const from = ear.indexAt(time);
  const samples = ear.samples(from);
  for (let i = 0; i < samples.length; i++) if (Math.abs(samples[i]) >= LEVEL) return from + i;
  return -1;
}

const load = () => loadavg().map((x) => x.toFixed(1)).join(' ');

/** A station's microphone: silence, a burst now and then, or (for mute) a steady tone. */
function voice(station) {
  const v = { burst: null, tone: false };
  station.pulse.feed((i) => {
    if (v.tone) return 0.5 * Math.sin((2 * Math.PI * TONE_HZ * i) / 48000);
    return v.burst && i >= v.burst.start && i < v.burst.end ? 0.5 * Math.sin((2 * Math.PI * BURST_HZ * (i - v.burst.start)) / 48000) : 0;
  });
  return v;
}

const syncs = [];
const binary = buildProgram();
const core = await startCore({ port: CORE_PORT + 1 });
const relay = await startRelay(CORE_PORT, CORE_PORT + 1, (s) => syncs.push(s));
const CORE = `http://127.0.0.1:${CORE_PORT}`;
let a;
let b;
try {
  [a, b] = await Promise.all([Station.open(binary, 'A'), Station.open(binary, 'B')]);
  const [ana, bea] = await Promise.all([TestUser.register(CORE), TestUser.register(CORE)]);
  await befriend(ana, bea);
  await Promise.all([a.signIn(ana, 'Ana Desk', PIN), b.signIn(bea, 'Bea Desk', PIN)]);
  const voices = new Map([[a, voice(a)], [b, voice(b)]]);
  console.log(`load before the call (1/5/15 min): ${load()}`);

  await a.callFromConversation(peerRow(b.node));
  await b.waitOverlay('ringing');
  await b.clickTestId('call-answer');
  await b.waitOverlay('active');
  // The late join: A's page stands still while B's loop already sends.
  const answered = now();
  await a.stallPage(3000);
  await a.waitOverlay('active');
  await Promise.all([a.app.exec(NOTE_PLAYBACK), b.app.exec(NOTE_PLAYBACK)]);

  const stored = JSON.parse((await a.app.invoke('secure_store_get', { key: 'pqc_keys' })).ok);
  const call = await waitFor(() => ana.http.ok('GET', `/api/mesh/calls/active?node_id=${a.node.node_id}`).then((r) => r.call), { what: 'the call' });
  const key = pqc.callKey({ ...stored, kemSecretKey: pqc.unb64(stored.kemSecretKey) }, call, a.node.node_id);

  /** Every burst: phase, sender, receiver, when it entered the microphone, and the last stall's end. */
  const sent = [];
  let stallEnd = null;
  // Each burst waits until it was heard and has died away, so an onset on the receiver's speaker
  // always belongs to the burst just sent, however far ahead its playback runs.
  async function burst(phase, from, to) {
    // A little over 200 ms ahead, at a random point of the sender's turn, so accumulation covers a frame.
    const start = from.pulse.micSampleAt(performance.now() + 200 + Math.random() * FRAME_MS);
    voices.get(from).burst = { start, end: start + (BURST_MS / 1000) * 48000 };
    const tIn = from.pulse.micTimeOf(start);
    const entry = { phase, from, to, tIn: tIn + performance.timeOrigin, sinceStall: stallEnd === null ? null : tIn + performance.timeOrigin - stallEnd, heard: -1 };
    sent.push(entry);
    // A burst that the receiver dropped to keep its lead down is never heard: it counts as dropped,
    // and the next burst's sound is not taken for it.
    const found = await waitFor(() => heardSince(to.ear, tIn) + 1, { what: `a burst on ${to.name}'s speaker`, timeout: 10000, interval: 50 }).catch(() => 0);
    entry.heard = found - 1;
    await sleep(BURST_MS + 300);
  }

  // Right away, while A's first answers may still carry B's backlog.
  for (let k = 0; k < 3; k++) {
    await burst('late join', b, a);
    await burst('late join', a, b);
  }
  for (const [from, to] of [[a, b], [b, a]]) for (let k = 0; k < bursts; k++) await burst(`${from.name}->${to.name} steady`, from, to);
  for (const [stalled, role] of [[b, 'receiver'], [a, 'sender']]) {
    for (let k = 0; k < 3; k++) {
      await stalled.stallPage(1000);
      stallEnd = now();
      for (let j = 0; j < 3; j++) await burst(`A->B, ${role}'s page stopped 1 s`, a, b);
      stallEnd = null;
    }
  }

  // Mute: A speaks a steady tone until B plays it fully, then mutes.
  const mute = voices.get(a);
  mute.tone = true;
  await waitFor(() => amplitude(b.ear.last(500), b.ear.rate, TONE_HZ) >= 0.3, { what: 'A\'s tone steady at B', timeout: 20000, interval: 100 });
  const pressed = performance.now();
  await a.clickTestId('call-mute');
  await waitFor(() => amplitude(b.ear.last(1000), b.ear.rate, TONE_HZ) <= 0.02, { what: 'A\'s tone gone at B', timeout: 20000, interval: 100 });
  const muteDelay = heardUntil(b.ear, TONE_HZ, pressed, LEVEL);
  mute.tone = false;
  await sleep(1000);

  const rows = analyse(sent, await Promise.all([a, b].map(playedIn)), answered, key);
  const good = rows.filter((r) => !r.missing);
  const parts = ['accumulation', 'turn', 'relay', 'decode', 'lead', 'output'];
  console.log(`burst  call s  after stall s  phase                              total ${parts.map((p) => p.padStart(12)).join('')}   (ms)`);
  rows.forEach((r, k) => {
    const figures = r.missing ? `  ${r.missing}` : ms(r.total) + (r.unmatched ? `  (parts unknown: ${r.unmatched})` : parts.map((p) => ms(r[p]).padStart(12)).join(''));
    const after = r.sinceStall === null ? '' : (r.sinceStall / 1000).toFixed(1);
    console.log(`${String(k + 1).padStart(5)} ${r.call.toFixed(1).padStart(7)} ${after.padStart(13)}  ${r.phase.padEnd(32)} ${figures}`);
  });
  if (good.length === 0) throw new Error('no burst was heard');
  const split = good.filter((r) => !r.unmatched);
  const steadyTurns = split.filter((r) => r.phase.endsWith('steady')).map((r) => r.turn);
  const floor = FRAME_MS + median(steadyTurns.length ? steadyTurns : split.map((r) => r.turn));
  console.log(`\nbursts heard: ${good.length} of ${rows.length}; load now (1/5/15 min): ${load()}`);
  console.log(`floor (one ${FRAME_MS} ms frame + one turn of ${(floor - FRAME_MS).toFixed(0)} ms): ${floor.toFixed(0)} ms`);
  console.log(`phase                              bursts  median ms  max ms  median/floor  max/floor`);
  for (const phase of [...new Set(rows.map((r) => r.phase))]) {
    const totals = good.filter((r) => r.phase === phase).map((r) => r.total);
    if (totals.length === 0) {
      console.log(`${phase.padEnd(34)} none heard`);
      continue;
    }
    const [m, x] = [median(totals), pct(totals, 100)];
    const lost = rows.filter((r) => r.phase === phase && r.missing).length;
    console.log(`${phase.padEnd(34)} ${String(totals.length).padStart(6)} ${ms(m).padStart(10)} ${ms(x).padStart(7)} ${(m / floor).toFixed(2).padStart(13)} ${(x / floor).toFixed(2).padStart(10)}${lost ? `   (${lost} dropped)` : ''}`);
  }
  for (const phase of [...new Set(split.map((r) => r.phase))].filter((p) => p.endsWith('steady'))) {
    const of = split.filter((r) => r.phase === phase);
    // The lead of the frame's own start: 30 ms, plus whatever the receiver's queue still holds.
    const frameLead = of.map((r) => r.lead + r.accumulation - FRAME_MS);
    console.log(`${phase} median parts: ${parts.map((p) => `${p} ${median(of.map((r) => r[p])).toFixed(0)}`).join(', ')}; lead of the frame's start ${median(frameLead).toFixed(0)} (ms)`);
  }
  const steady = median(good.filter((r) => r.phase.endsWith('steady')).map((r) => r.total));
  for (const [label, within] of [['within 2 s', (t) => t <= 2000], ['later', (t) => t > 2000]]) {
    const after = good.filter((r) => r.sinceStall !== null && within(r.sinceStall)).map((r) => r.total);
    if (after.length === 0) continue;
    const over = after.filter((t) => t > RATIO_GOAL * floor).length;
    console.log(`bursts entering ${label} after a stall: ${after.length}, median ${ms(median(after))} ms (steady ${ms(steady)} ms); over ${RATIO_GOAL}x the floor: ${over}`);
  }
  console.log(`mute: A's tone last heard at B ${muteDelay.toFixed(0)} ms after the press`);
} finally {
  await Promise.all([a?.close(), b?.close()]);
  relay.close();
  await core.stop();
}

/** The frames a page scheduled, on this process's clock. */
async function playedIn(station) {
  // The page's clock against this one (both count from the epoch), from the middle of a round trip.
  const before = now();
  const pageNow = await station.app.exec('return performance.timeOrigin + performance.now()');
  const skew = pageNow - (before + now()) / 2;
  return (await station.app.exec('return window.__played')).map((p) => ({ ...p, at: p.at - skew }));
}

/** Each burst's mouth-to-ear time and its parts, or what went missing. */
function analyse(sentBursts, [playedAtA, playedAtB], answeredAt, key) {
  const played = (station) => (station === a ? playedAtA : playedAtB);
  const framesOf = (station) =>
    syncs
      .filter((s) => s.request.node_id === station.node.node_id && s.request.ciphertext)
      .map((s) => ({ nonce: s.request.nonce, at: s.arrived, pcm: pqc.open(key, s.request.nonce, s.request.ciphertext) }));
  const frames = new Map([[a, framesOf(a)], [b, framesOf(b)]]);
  return sentBursts.map(({ phase, from, to, tIn, sinceStall, heard }) => {
    const base = { phase, sinceStall, call: (tIn - answeredAt) / 1000 };
    const frame = frames.get(from).find((f) => f.at > tIn && onsetIn(f.pcm) >= 0);
    const delivered = frame && syncs.find((s) => s.request.node_id === to.node.node_id && (s.reply.frames ?? []).some((f) => f.nonce === frame.nonce));
    // The page's clock is matched to this one within a few milliseconds; the frame before this
    // one that carried sound belongs to the previous burst, a second or more earlier.
    const tOut = heard < 0 ? Infinity : to.ear.timeOf(heard) + performance.timeOrigin;
    // (Within a second of the sound: the page's clock is matched only to the exec round trip.)
    const scheduled = delivered && played(to).find((p) => p.at >= delivered.departed - 50 && p.at <= tOut + 1000);
    if (heard < 0) return { ...base, missing: 'not heard (dropped)' };
    // Heard, but its frame or its scheduling not found: the total stands, its parts are unknown.
    const unmatched = !frame ? 'not in the sender\'s frames' : !delivered ? 'not delivered' : !scheduled ? 'not scheduled' : '';
    if (unmatched) return { ...base, total: tOut - tIn, unmatched };
    const n = frame.pcm.length / 2;
    const accumulation = ((n - onsetIn(frame.pcm)) / 8000) * 1000;
    const lead = (scheduled.when - scheduled.current + scheduled.onset / scheduled.rate) * 1000;
    return {
      ...base,
      total: tOut - tIn,
      accumulation,
      turn: frame.at - (tIn + accumulation),
      relay: delivered.departed - frame.at,
      decode: scheduled.at - delivered.departed,
      lead,
      output: tOut - (scheduled.at + lead),
    };
  });
}
