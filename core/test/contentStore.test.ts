import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { createHash } from 'node:crypto';
import { afterAll, describe, expect, it } from 'vitest';
import { sealFileContent } from '../src/contentStore';
import { receiveMultipart } from '../src/multipart';
import { aeadSeal, random } from '../src/pqc';

const dir = mkdtempSync(join(tmpdir(), 'velmora-contents-test-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));
let n = 0;
const place = () => join(dir, `f${n++}`);

describe('a content sealed piece by piece from disk', () => {
  // Sizes around the piece length (6 bytes here) and its base64 groups, with pieces of several lengths.
  const cases: [number, number][] = [[0, 6], [1, 6], [2, 6], [3, 6], [5, 6], [6, 6], [7, 6], [13, 6], [100, 7], [1000, 1024], [70_000, 4096]];
  it.each(cases)('equals the content sealed whole (%i bytes, pieces of %i)', async (size, piece) => {
    const file = place();
    const out = place();
    const bytes = random(size);
    writeFileSync(file, bytes);
    const key = random(32);
    const nonce = random(12);
    await sealFileContent(file, out, key, nonce, piece);
    const whole = aeadSeal(key, nonce, new TextEncoder().encode(Buffer.from(bytes).toString('base64')));
    expect(readFileSync(out, 'latin1')).toBe(Buffer.from(whole).toString('base64'));
  });
});

describe('a multipart body received to disk', () => {
  const body = (boundary: string, file: Buffer) =>
    Buffer.concat([
      Buffer.from(`preamble\r\n--${boundary}\r\nContent-Disposition: form-data; name="note"\r\n\r\nplain value\r\n`),
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="a.bin"\r\nContent-Type: application/pdf\r\n\r\n`),
      file,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
  // The file holds what looks like a delimiter's start; chunks cut it anywhere.
  const file = Buffer.concat([random(5000), Buffer.from('\r\n--bound'), random(3000), Buffer.from('\r\n-')]);
  const boundary = 'boundaryXYZ';
  const raw = body(boundary, file);
  it.each([1, 2, 7, 64, 4096, raw.length])('gives the file part whole and alone in chunks of %i bytes', async (chunk) => {
    const pieces: Buffer[] = [];
    for (let at = 0; at < raw.length; at += chunk) pieces.push(raw.subarray(at, at + chunk));
    const parts = await receiveMultipart(Readable.from(pieces), `multipart/form-data; boundary=${boundary}`, raw.length, place, () => {});
    expect(parts.map((p) => [p.field, p.filename, p.contentType, p.size])).toEqual([['file', 'a.bin', 'application/pdf', file.length]]);
    expect(readFileSync(parts[0].path).equals(file)).toBe(true);
    expect(parts[0].sha256).toBe(createHash('sha256').update(file).digest('hex'));
  });

  it('refuses a body over the limit and removes what it wrote', async () => {
    const removed: string[] = [];
    const pieces = [raw.subarray(0, 6000), raw.subarray(6000)];
    await expect(
      receiveMultipart(Readable.from(pieces), `multipart/form-data; boundary=${boundary}`, raw.length - 1, place, (p) => removed.push(p)),
    ).rejects.toMatchObject({ statusCode: 413 });
    expect(removed).toHaveLength(1);
  });
});
