import { describe, expect, it } from 'vitest';
import { sanitizeFilename } from './fileNames';
import { sniffMimeType } from './fileTypes';

const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));

describe('sanitizeFilename', () => {
  it.each([
    ['file:///home/ana/notes.txt', 'notes.txt'],
    ['FILE://server/share/x.pdf', 'x.pdf'],
    ['C:\\Users\\ana\\Q1%20report.pdf', 'Q1 report.pdf'],
    ['50%25%20off.txt', '50% off.txt'], // second pass does not decode
    ['%2541.txt', 'A.txt'], // two passes
    ['%252541.txt', '%41.txt'], // never a third pass
    ['100%.txt', '100%.txt'],
    ['a%E9%20b%zz.txt', 'a%E9 b%zz.txt'], // an undecodable run keeps its escapes, blanks aside
    ['a%2520b%zz', 'a b%zz'], // a run that decodes to %20 gives a blank and another pass
    ['%2F%2Fetc%2Fpasswd', 'passwd'],
    ['dir/sub/', 'sub'],
    ['   ', 'document'],
    ['', 'document'],
    [null, 'document'],
    [42, 'document'],
    ['a\nb\u0000c\u007f.txt', 'abc.txt'],
    ['invoice\u202Efdp.exe', 'invoicefdp.exe'],
    ['\u2066x\u200e\u200f\u2069.pdf', 'x\u200e\u200f.pdf'], // isolates go, directional marks stay
    ['\u061C', 'document'],
    ['/\u0001/', 'document'],
  ])('%j -> %j', (input, expected) => {
    expect(sanitizeFilename(input)).toBe(expected);
  });
});

describe('sniffMimeType', () => {
  const pad = (head: ArrayLike<number>, size = 16) => {
    const bytes = new Uint8Array(size);
    bytes.set(head);
    return bytes;
  };
  const ftyp = pad([0, 0, 0, 0x18, ...ascii('ftypM4A ')]);
  const riffWave = pad([...ascii('RIFF'), 0, 0, 0, 0, ...ascii('WAVE')], 12);
  const ebml = pad([0x1a, 0x45, 0xdf, 0xa3]);
  const unknown = pad([1, 2, 3, 4]);

  it.each<[string, Uint8Array, string | undefined, string | undefined, string]>([
    ['wav by bytes', riffWave, 'text/plain', 'x.txt', 'audio/wav'],
    ['11-byte RIFF/WAV falls to the name', riffWave.subarray(0, 11), undefined, 'x.bin', 'application/octet-stream'],
    ['ftyp with m4a name', ftyp, undefined, 'voice.m4a', 'audio/mp4'],
    ['ftyp with aac name', ftyp, '', 'VOICE.AAC', 'audio/mp4'],
    ['ftyp keeps a given audio type', ftyp, 'audio/x-m4a', 'x.bin', 'audio/x-m4a'],
    ['ftyp as video keeps the given type', ftyp, 'video/mp4', 'clip.mp4', 'video/mp4'],
    ['png', pad([0x89, 0x50, 0x4e, 0x47]), 'application/pdf', 'a.pdf', 'image/png'],
    ['jpeg', pad([0xff, 0xd8, 0xff, 0xe0]), undefined, undefined, 'image/jpeg'],
    ['gif', pad(ascii('GIF8')), undefined, undefined, 'image/gif'],
    ['pdf', pad(ascii('%PDF')), undefined, 'a.png', 'application/pdf'],
    ['ogg', pad(ascii('OggS')), undefined, undefined, 'audio/ogg'],
    ['webm without type', ebml, undefined, undefined, 'audio/webm'],
    ['webm with video type', ebml, 'video/webm', undefined, 'audio/webm'],
    ['webm with audio type', ebml, 'audio/webm;codecs=opus', undefined, 'audio/webm;codecs=opus'],
    ['mp3 with ID3', pad(ascii('ID3\u0004')), undefined, undefined, 'audio/mpeg'],
    ['three jpeg bytes fall to the name', Uint8Array.of(0xff, 0xd8, 0xff), undefined, 'x.bin', 'application/octet-stream'],
    ['three jpeg bytes with a jpg name', Uint8Array.of(0xff, 0xd8, 0xff), undefined, 'x.JPG', 'image/jpeg'],
    ['upper-case .MD', unknown, undefined, 'README.MD', 'text/plain'],
    ['.opus', unknown, undefined, 'a.opus', 'audio/ogg'],
    ['.webm', unknown, undefined, 'a.webm', 'audio/webm'],
    ['.csv', unknown, 'application/vnd.ms-excel', 'a.csv', 'text/plain'],
    ['given type', unknown, 'application/zip', 'a.zip', 'application/zip'],
    ['nothing known', unknown, '', undefined, 'application/octet-stream'],
    ['empty file', new Uint8Array(0), null as unknown as undefined, null as unknown as undefined, 'application/octet-stream'],
    // A type or name that is not a text counts as absent.
    ['webm with a type that is a number', ebml, 7 as unknown as string, undefined, 'audio/webm'],
    ['type that is an object', unknown, { audio: true } as unknown as string, undefined, 'application/octet-stream'],
    ['type that is a list', ftyp, ['audio/mp4'] as unknown as string, 'x.m4a', 'audio/mp4'],
    ['name that is a number', unknown, 'application/zip', 3 as unknown as string, 'application/zip'],
  ])('%s', (_name, bytes, given, filename, expected) => {
    expect(sniffMimeType(bytes, given, filename)).toBe(expected);
  });
});
