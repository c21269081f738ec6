// File names from outside the page (a peer's attachment, the core's records, a picked file) as
// they are shown, sent and saved: the last part of a path, percent escapes decoded, cleaned as
// names are.

import { stripUnshown } from './names';

const PERCENT_20 = /%20/gi;
const ESCAPE_RUN = /(?:%[0-9A-Fa-f]{2})+/g;

function percentDecode(name: string): string {
  let value = name;
  for (let pass = 0; pass < 2 && value.includes('%'); pass += 1) {
    try {
      const decoded = decodeURIComponent(value);
      if (decoded === value) break;
      value = decoded;
    } catch {
      const runsDecoded = value.replace(ESCAPE_RUN, (run) => {
        try {
          return decodeURIComponent(run);
        } catch {
          return run.replace(PERCENT_20, ' ');
        }
      });
      value = runsDecoded.replace(PERCENT_20, ' ');
      if (value === runsDecoded) break;
    }
  }
  return value;
}

export function sanitizeFilename(input: unknown): string {
  if (typeof input !== 'string' || input.length === 0) return 'document';
  let name = input.trim();
  if (name.length === 0) return 'document';
  name = name.replace(/^file:\/{2,}/i, '');
  name = percentDecode(name).replace(PERCENT_20, ' ');
  const parts = name.split(/[/\\]/).filter((part) => part.length > 0);
  if (parts.length > 0) name = parts[parts.length - 1];
  // Controls, and what could make "txt.exe" read as "exe.txt" or hide in a name.
  name = stripUnshown(name);
  return name.length > 0 ? name : 'document';
}
