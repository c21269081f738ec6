// The icon and colour of a file by its type and name.

import { FileArchive, FileKey2, FileSpreadsheet, FileText, Image, Music, Video, type LucideIcon } from 'lucide-react';
import { str } from './format';

const ends = (name: string, exts: string) => exts.split(' ').some((e) => name.endsWith(`.${e}`));

const RULES: Array<[(type: string, name: string) => boolean, LucideIcon, string]> = [
  [(t, n) => t.startsWith('image/') || ends(n, 'png jpg jpeg webp gif svg bmp heic tif tiff'), Image, 'text-emerald-400'],
  [(t, n) => /spreadsheet|excel|csv/.test(t) || ends(n, 'xls xlsx csv ods tsv'), FileSpreadsheet, 'text-green-400'],
  [(t, n) => /zip|compressed|archive|tar/.test(t) || ends(n, 'zip tar gz tgz 7z rar bz2 xz'), FileArchive, 'text-amber-400'],
  [(t, n) => t.startsWith('audio/') || ends(n, 'mp3 wav m4a ogg opus flac aac'), Music, 'text-purple-400'],
  [(t, n) => t.startsWith('video/') || ends(n, 'mp4 mov webm mkv avi m4v'), Video, 'text-rose-400'],
  [
    (t, n) => t === 'application/pdf' || t.startsWith('text/') || /word|document/.test(t) || ends(n, 'pdf doc docx txt md rtf json xml yaml yml odt'),
    FileText,
    'text-sky-400',
  ],
];

/** The rule that matches an item: its icon and colour class. */
export function fileTypeRule(item: { name?: unknown; mimeType?: unknown }): { Icon: LucideIcon; colour: string } {
  const type = str(item.mimeType).toLowerCase();
  const name = str(item.name).toLowerCase();
  for (const [test, Icon, colour] of RULES) if (test(type, name)) return { Icon, colour };
  return { Icon: FileKey2, colour: 'text-sky-400' };
}

export function fileTypeIcon(item: { name?: unknown; mimeType?: unknown }, sizeClass = 'h-5 w-5') {
  const { Icon, colour } = fileTypeRule(item);
  return <Icon className={`${sizeClass} ${colour}`} aria-hidden />;
}
