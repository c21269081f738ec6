// Mouth-to-ear latency of a call between two real programs on this machine: the time from a tone
// burst entering A's microphone (the pipe source of A's private PulseAudio server) to its onset on
// B's speaker (the monitor of B's null sink), over a number of bursts, with what it is made of.
//
// A small relay between the programs and the stand-in core timestamps every media request; the
// benchmark derives the call key from A's stored keys, so it can open A's frames and find the
// burst in them, and it notes in B's page when each received frame is scheduled to play. Each
// burst's latency then splits into:
//   accumulation  the onset waits in A's recorder until the next pull (up to one 240 ms frame)
//   turn          A's capture delay, pull, sealing and request, until the core has the frame
//   relay         the frame waits in the core until B's next media request takes it
//   decode        B receives and opens the frame, until it schedules it
//   lead          how far ahead of B's audio clock the onset is scheduled (30 ms at least, more
//                 when B's queue of back-to-back frames runs ahead)
//   output        from the scheduled time to the sound on B's speaker (web view, GStreamer,
//                 PulseAudio)
// and is set against the design's floor: one 240 ms frame plus one turn (the median turn
// measured here).
//
//   node --import tsx bench/call-latency.bench.mjs [bursts]    (after scripts/setup.sh)
// Uses VELMORA_E2E_CORE_PORT (the programs' core address, where the relay listens) and the port
// after it (the core itself).

import { createServer, request } from 'node:http';

import { befriend, pqc, TestUser } from '../core/testing/index.ts';
import { Station, peerRow } from '../tests/desktop/call-rig.mjs';
import { waitFor } from '../tests/desktop/driver.mjs';
import { buildProgram, CORE_PORT, startCore } from '../tests/desktop/road.mjs';

const bursts = Number(process.argv[2] ?? 20);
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
  let burst = null; // { start, end } in A's microphone samples
  a.pulse.feed((i) => (burst && i >= burst.start && i < burst.end ? 0.5 * Math.sin((2 * Math.PI * BURST_HZ * (i - burst.start)) / 48000) : 0));
  b.pulse.feed(() => 0);

  await a.callFromConversation(peerRow(b.node));
  await b.waitOverlay('ringing');
  await b.clickTestId('call-answer');
  await Promise.all([a.waitOverlay('active'), b.waitOverlay('active')]);
  const answered = now();
  await b.app.exec(NOTE_PLAYBACK);

  const stored = JSON.parse((await a.app.invoke('secure_store_get', { key: 'pqc_keys' })).ok);
  const call = await waitFor(() => ana.http.ok('GET', `/api/mesh/calls/active?node_id=${a.node.node_id}`).then((r) => r.call), { what: 'the call' });
  const key = pqc.callKey({ ...stored, kemSecretKey: pqc.unb64(stored.kemSecretKey) }, call, a.node.node_id);
  await sleep(3000);

  // Each burst waits until the one before it was heard and has died away, so an onset on B's
  // speaker always belongs to the burst just sent, however far ahead B's playback runs.
  const ins = [];
  for (let k = 0; k < bursts; k++) {
    // A little over 200 ms ahead, at a random point of A's turn, so accumulation covers a frame.
    const start = a.pulse.micSampleAt(performance.now() + 200 + Math.random() * FRAME_MS);
    burst = { start, end: start + (BURST_MS / 1000) * 48000 };
    const tIn = a.pulse.micTimeOf(start);
    ins.push(tIn + performance.timeOrigin);
    await waitFor(() => heardSince(b.ear, tIn) >= 0, { what: `burst ${k + 1} on B's speaker`, timeout: 20000, interval: 50 }).catch(() => null);
    await sleep(BURST_MS + 300);
  }
  await sleep(1000);
  // The page's clock against this one (both count from the epoch), from the middle of a round trip.
  const before = now();
  const pageNow = await b.app.exec('return performance.timeOrigin + performance.now()');
  const skew = pageNow - (before + now()) / 2;
  const played = (await b.app.exec('return window.__played')).map((p) => ({ ...p, at: p.at - skew }));

  // A's frames with the time the core had them, B's replies with the time B got them.
  const fromA = syncs.filter((s) => s.request.node_id === a.node.node_id);
  const toB = syncs.filter((s) => s.request.node_id === b.node.node_id);
  const framesOfA = fromA
    .filter((s) => s.request.ciphertext)
    .map((s) => ({ seq: s.reply.last_seq, at: s.arrived, pcm: pqc.open(key, s.request.nonce, s.request.ciphertext) }));
  const rows = [];
  for (const tIn of ins) {
    const frame = framesOfA.find((f) => f.at > tIn && onsetIn(f.pcm) >= 0);
    const delivered = frame && toB.find((s) => (s.reply.frames ?? []).some((f) => f.seq === frame.seq));
    // The page's clock is matched to this one within a few milliseconds; the frame before this
    // one that carried sound belongs to the previous burst, a second or more earlier.
    const scheduled = delivered && played.find((p) => p.at >= delivered.departed - 50);
    const heard = heardSince(b.ear, tIn - performance.timeOrigin);
    const missing = !frame ? 'not in A\'s frames' : !delivered ? 'not delivered to B' : !scheduled ? 'not scheduled by B' : heard < 0 ? 'not heard' : '';
    if (missing) {
      rows.push({ missing, call: (tIn - answered) / 1000 });
      continue;
    }
    const tOut = b.ear.timeOf(heard) + performance.timeOrigin;
    const n = frame.pcm.length / 2;
    const accumulation = ((n - onsetIn(frame.pcm)) / 8000) * 1000;
    const lead = (scheduled.when - scheduled.current + scheduled.onset / scheduled.rate) * 1000;
    rows.push({
      call: (tIn - answered) / 1000,
      total: tOut - tIn,
      accumulation,
      turn: frame.at - (tIn + accumulation),
      relay: delivered.departed - frame.at,
      decode: scheduled.at - delivered.departed,
      lead,
      output: tOut - (scheduled.at + lead),
    });
  }

  const good = rows.filter((r) => !r.missing);
  const parts = ['accumulation', 'turn', 'relay', 'decode', 'lead', 'output'];
  console.log(`burst  call s  total ${parts.map((p) => p.padStart(12)).join('')}   (ms)`);
  rows.forEach((r, k) => {
    const figures = r.missing ? `  ${r.missing}` : ms(r.total) + parts.map((p) => ms(r[p]).padStart(12)).join('');
    console.log(`${String(k + 1).padStart(5)} ${r.call.toFixed(1).padStart(7)} ${figures}`);
  });
  if (good.length === 0) throw new Error('no burst was heard');
  const totals = good.map((r) => r.total);
  const turnPeriods = fromA.slice(1).map((s, k) => s.arrived - fromA[k].arrived);
  const floor = FRAME_MS + median(good.map((r) => r.turn));
  console.log(`\nbursts heard: ${good.length} of ${rows.length} (B's page clock ${skew.toFixed(1)} ms off this one)`);
  console.log(`mouth to ear: median ${ms(median(totals))} ms, min ${ms(pct(totals, 0))}, p10 ${ms(pct(totals, 10))}, p90 ${ms(pct(totals, 90))}, max ${ms(pct(totals, 100))}`);
  console.log(`median parts: ${parts.map((p) => `${p} ${median(good.map((r) => r[p])).toFixed(0)}`).join(', ')} (ms)`);
  console.log(`A's turns: one every ${median(turnPeriods).toFixed(0)} ms (median; p90 ${pct(turnPeriods, 90).toFixed(0)} ms)`);
  console.log(`floor (one ${FRAME_MS} ms frame + one turn of ${(floor - FRAME_MS).toFixed(0)} ms): ${floor.toFixed(0)} ms; median / floor = ${(median(totals) / floor).toFixed(2)}`);
} finally {
  await Promise.all([a?.close(), b?.close()]);
  relay.close();
  await core.stop();
}
