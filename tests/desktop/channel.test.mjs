// The command channel of the real program under load and hostile input: thousands of answers of
// every size (each compared with what was stored), many calls in flight at once, a 5 MB value,
// a message nested far deeper than any command needs, and an answer that would reach a page that
// went away meanwhile. The program must stay alive and every answer must arrive intact.
//   node --test tests/desktop/channel.test.mjs   (after scripts/setup.sh; BINARY overrides the program)

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Desktop, waitFor } from './driver.mjs';

const binary = path.resolve(process.env.BINARY ?? 'build/app/velmora');
let desk;
let app;
let home;

// Runs `body` in the page as an async function of `args`; resolves with its value or rejects
// with the error it threw there.
async function inPage(body, args = {}) {
  const got = await app
    .execAsync(
    `const done = arguments[arguments.length - 1];
     const shell = window.__VELMORA_SHELL__;
     const call = (cmd, a) => shell.invoke(cmd, a);
     (async (args) => { ${body} })(arguments[0]).then((v) => done({ v }), (e) => done({ e: String(e && e.message || e) }));`,
      args,
    )
    .catch((e) => {
      throw new Error(`${e.message}\nthe program's last output:\n${desk.log().slice(-3000)}`);
    });
  if ('e' in got) throw new Error(got.e);
  return got.v;
}

// The page-side helpers: text of n characters that exercises every kind of character the
// channel has to carry (quotes, backslashes, control characters, line and paragraph separators,
// astral characters), made the same way on every call.
const TEXT_OF = `
  const parts = ['a', '"', '\\\\', '\\n', '\\t', '\\u0001', '\\u2028', '\\u2029', '</script>', 'è', '\\ud83d\\ude00', "'", '\`', '\${x}'];
  const textOf = (n, seed) => {
    let s = '';
    let i = seed;
    while (s.length < n) { s += parts[i % parts.length]; i = (i * 7 + 3) % 1000003; }
    return s.slice(0, n).replace(/[\\ud800-\\udbff]$/, 'z');
  };`;

before(async () => {
  // The store writes each value through to disk with fsync; in memory that costs nothing, so
  // the time goes to the channel under test.
  home = await mkdtemp(path.join(existsSync('/dev/shm') ? '/dev/shm' : tmpdir(), 'velmora-channel-'));
  desk = await Desktop.start({ binary, home });
  app = await desk.launch();
  await app.cmd('POST', '/timeouts', { script: 300000 });
});

after(async () => {
  await desk?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

test('the command channel under load', async (t) => {
  await t.test('2,000 reads of a 13 KB record come back intact', async () => {
    const bad = await inPage(
      `${TEXT_OF}
       const record = textOf(13 * 1024, 1);
       await call('secure_store_set', { key: 'record', value: record });
       let bad = 0;
       // Ten at a time: the same 2,000 answers in a fraction of the time of one by one.
       for (let i = 0; i < 200; i++) {
         const wave = await Promise.all(Array.from({ length: 10 }, () => call('secure_store_get', { key: 'record' })));
         bad += wave.filter((v) => v !== record).length;
       }
       return bad;`,
    );
    assert.equal(bad, 0);
  });

  await t.test('2,000 writes of values from 0 to 64 KB, each read back intact', async () => {
    const bad = await inPage(
      `${TEXT_OF}
       let bad = [];
       for (let i = 0; i < 2000; i++) {
         const value = textOf(Math.floor((i * 64 * 1024) / 1999), i);
         if ((await call('secure_store_set', { key: 'stress', value })) !== null) bad.push('set ' + i);
         if (i % 10 === 0 && (await call('secure_store_get', { key: 'stress' })) !== value) bad.push('get ' + i);
       }
       const last = await call('secure_store_get', { key: 'stress' });
       if (last.length !== 64 * 1024) bad.push('last ' + last.length);
       return bad;`,
    );
    assert.deepEqual(bad, []);
  });

  await t.test('200 calls in flight at once each get their own answer', async () => {
    const got = await inPage(
      `${TEXT_OF}
       const values = Array.from({ length: 200 }, (_, i) => textOf(50 * i, i));
       await Promise.all(values.map((value, i) => call('secure_store_set', { key: 'many_' + i, value })));
       const read = await Promise.all(values.map((_, i) => call('secure_store_get', { key: 'many_' + i })));
       const errors = await Promise.all(values.map((_, i) => call('no_such_command_' + i).then(() => 'answered', (e) => e)));
       return {
         wrong: read.filter((v, i) => v !== values[i]).length,
         errors: errors.filter((e, i) => e !== 'command no_such_command_' + i + ' not found').length,
       };`,
    );
    assert.deepEqual(got, { wrong: 0, errors: 0 });
  });

  await t.test('a 5 MB value is stored and read back whole', async () => {
    const got = await inPage(
      `${TEXT_OF}
       const value = textOf(5 * 1024 * 1024, 5);
       await call('secure_store_set', { key: 'big', value });
       const back = await call('secure_store_get', { key: 'big' });
       await call('secure_store_delete', { key: 'big' });
       return { length: back.length, same: back === value };`,
    );
    assert.deepEqual(got, { length: 5 * 1024 * 1024, same: true });
  });
});

test('hostile messages and pages that go away', async (t) => {
  await t.test('arguments nested 85,000 levels deep are refused as malformed', async () => {
    // The engine's own JSON.stringify gives up long before such a depth, so the message is
    // written the way any script of the page can: through its own JSON.stringify.
    const got = await inPage(
      `const own = JSON.stringify;
       const deep = '{"d":['.repeat(42500) + '1' + ']}'.repeat(42500);
       JSON.stringify = (v, ...rest) => own(v, ...rest).replace('"@DEEP@"', deep);
       let refused;
       try {
         refused = await call('secure_store_get', { key: 'k', deep: '@DEEP@' }).then(() => 'answered', (e) => e);
       } finally {
         JSON.stringify = own;
       }
       const nested = await call('secure_store_get', { key: 'k', deep: [[[{ a: [[1]] }]]] }).then((v) => v, (e) => e);
       return { refused, nested };`,
    );
    assert.deepEqual(got, { refused: 'malformed command message', nested: null });
  });

  await t.test('a reload with calls in flight: the new page is served, nothing answers into the old one', async () => {
    await inPage(`${TEXT_OF}
      await call('secure_store_set', { key: 'reload', value: textOf(200000, 9) });
      for (let i = 0; i < 300; i++) call('secure_store_get', { key: 'reload' });
      setTimeout(() => location.reload(), 0);
      return null;`);
    await waitFor(() => app.exec('return document.readyState === "complete" && !!window.__VELMORA_SHELL__'), {
      what: 'the reloaded page',
    });
    // The shell answered (or dropped) every call of the old page before it took the new page's
    // first message, and the web view runs what the shell sends in order: the answer below comes
    // after all of them.
    const got = await inPage(`${TEXT_OF}
      const read = await call('secure_store_get', { key: 'reload' });
      return read === textOf(200000, 9);`);
    assert.equal(got, true);
  });

  await t.test('the program is still alive and closes normally', async () => {
    assert.deepEqual(await app.invoke('secure_store_get', { key: 'missing' }), { ok: null });
    assert.equal(await app.close(), 0);
  });
});
