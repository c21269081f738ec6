// Display helpers shared by the document vault and the chat: sizes and file-type icons.

import { FileArchive, FileKey2, FileSpreadsheet, FileText, Image, Music, Video } from 'lucide-react';

/** "0 KB" for nothing; from 1,000,000 bytes up in MB with one decimal, below in whole KB (at least 1). */
export function formatSize(bytes: number | null | undefined): string {
  const n = Number(bytes) || 0;
  if (n <= 0) return '0 KB';
  if (n >= 1_000_000) return `${(n / 1_048_576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

const ends = (name: string, suffixes: string) => suffixes.split(' ').some((s) => name.endsWith(s));
const has = (type: string, words: string) => words.split(' ').some((w) => type.includes(w));

export function fileTypeIcon(item: { name?: string | null; filename?: string | null; mimeType?: string | null }, sizeClass = 'h-5 w-5') {
  const name = String(item.name ?? item.filename ?? '').toLowerCase();
  const type = String(item.mimeType ?? '').toLowerCase();
  const cls = (colour: string) => `${sizeClass} ${colour}`;
  if (type.startsWith('image/') || ends(name, '.png .jpg .jpeg .webp .gif .svg .bmp .heic .tif .tiff'))
    return <Image className={cls('text-emerald-400')} aria-hidden />;
  if (has(type, 'spreadsheet excel csv') || ends(name, '.xls .xlsx .csv .ods .tsv'))
    return <FileSpreadsheet className={cls('text-green-400')} aria-hidden />;
  if (has(type, 'zip compressed archive tar') || ends(name, '.zip .tar .gz .tgz .7z .rar .bz2 .xz'))
    return <FileArchive className={cls('text-amber-400')} aria-hidden />;
  if (type.startsWith('audio/') || ends(name, '.mp3 .wav .m4a .ogg .opus .flac .aac'))
    return <Music className={cls('text-purple-400')} aria-hidden />;
  if (type.startsWith('video/') || ends(name, '.mp4 .mov .webm .mkv .avi .m4v'))
    return <Video className={cls('text-rose-400')} aria-hidden />;
  if (
    type === 'application/pdf' ||
    type.startsWith('text/') ||
    has(type, 'word document') ||
    ends(name, '.pdf .doc .docx .txt .md .rtf .json .xml .yaml .yml .odt')
  )
    return <FileText className={cls('text-sky-400')} aria-hidden />;
  return <FileKey2 className={cls('text-sky-400')} aria-hidden />;
}
