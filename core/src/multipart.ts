import { createHash } from 'node:crypto';
import { open, type FileHandle } from 'node:fs/promises';
import type { Readable } from 'node:stream';
import { cutText, stripUnshown } from './validate';

export interface FilePart {
  field: string;
  filename: string;
  contentType: string;
  /** Where the part's bytes were written as they arrived. */
  path: string;
  size: number;
  sha256: string;
}

/** A body larger than its route allows. */
export class BodyTooLarge extends Error {
  readonly statusCode = 413;
}

/**
 * Receives a multipart/form-data body (RFC 7578) as it arrives and writes each part that carries
 * a file to a file of its own (`place()` names it), so that the body is never held whole in memory.
 * Other parts are skipped. On failure the files written so far are handed to `discard`.
 */
export async function receiveMultipart(
  body: Readable,
  contentTypeHeader: string,
  limit: number,
  place: () => string,
  discard: (path: string) => void,
): Promise<FilePart[]> {
  const m = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentTypeHeader);
  if (!m) throw new Error('multipart body without boundary');
  const delimiter = Buffer.from(`--${m[1] ?? m[2]}`);
  const partEnd = Buffer.concat([Buffer.from('\r\n'), delimiter]);
  const parts: FilePart[] = [];
  let pending: Buffer = Buffer.alloc(0);
  let state: 'preamble' | 'headers' | 'body' | 'done' = 'preamble';
  let received = 0;
  let current: { part: FilePart; out: FileHandle; hash: ReturnType<typeof createHash> } | null = null;
  let skipping = false;

  const write = async (bytes: Buffer) => {
    if (!current || bytes.length === 0) return;
    current.hash.update(bytes);
    current.part.size += bytes.length;
    await current.out.write(bytes);
  };

  try {
    for await (const chunk of body) {
      received += (chunk as Buffer).length;
      if (received > limit) throw new BodyTooLarge('body too large');
      if (state === 'done') continue;
      pending = pending.length ? Buffer.concat([pending, chunk as Buffer]) : (chunk as Buffer);
      for (;;) {
        if (state === 'preamble') {
          const at = pending.indexOf(delimiter);
          if (at === -1 || pending.length < at + delimiter.length + 2) break;
          const after = at + delimiter.length;
          if (pending.subarray(after, after + 2).toString() === '--') {
            state = 'done';
            break;
          }
          pending = pending.subarray(after);
          state = 'headers';
        } else if (state === 'headers') {
          const end = pending.indexOf('\r\n\r\n');
          if (end === -1) break;
          const headers = pending.subarray(0, end).toString('utf8');
          pending = pending.subarray(end + 4);
          const disposition = /content-disposition:([^\r\n]*)/i.exec(headers)?.[1] ?? '';
          const filename = /\bfilename="([^"]*)"/i.exec(disposition)?.[1];
          skipping = filename === undefined;
          if (filename !== undefined) {
            const part: FilePart = {
              field: /\bname="([^"]*)"/i.exec(disposition)?.[1] ?? '',
              filename,
              contentType: (/content-type:\s*([^\r\n]*)/i.exec(headers)?.[1] ?? '').trim(),
              path: place(),
              size: 0,
              sha256: '',
            };
            parts.push(part);
            current = { part, out: await open(part.path, 'w', 0o600), hash: createHash('sha256') };
          }
          state = 'body';
        } else if (state === 'body') {
          const at = pending.indexOf(partEnd);
          if (at === -1) {
            // Everything but what could be the start of the next delimiter is the part's.
            const keep = Math.min(pending.length, partEnd.length - 1);
            if (!skipping) await write(pending.subarray(0, pending.length - keep));
            pending = Buffer.from(pending.subarray(pending.length - keep));
            break;
          }
          if (!skipping) await write(pending.subarray(0, at));
          if (current) {
            current.part.sha256 = current.hash.digest('hex');
            await current.out.close();
            current = null;
          }
          pending = pending.subarray(at + 2);
          state = 'preamble';
        } else break;
      }
    }
  } catch (e) {
    await current?.out.close();
    for (const p of parts) discard(p.path);
    throw e;
  }
  // A body cut short: the part that was still open is incomplete.
  if (current) {
    await current.out.close();
    discard(current.part.path);
    parts.pop();
  }
  return parts;
}

/** A file name without folders or reserved characters, cleaned as names are. */
export function cleanFilename(name: string): string {
  const base = stripUnshown(name.split(/[\\/]/).pop() ?? '');
  const cleaned = base.replace(/[<>:"|?*]/g, '_').trim().replace(/^\.+$/, '');
  return cutText(cleaned, 255) || 'document';
}
