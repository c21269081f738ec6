// The home screen's document pieces: the tile's figures and the five latest documents.

import { Trash2 } from 'lucide-react';
import { isOwnDocument, type DocumentItem } from '../api/documents';
import { formatSize } from '../ui/format';
import { fileTypeIcon } from '../ui/FileTypeIcon';

export const RECENT_HOME_ROWS = 5;

/** The tile's figures: how many documents the list holds and their total size. */
export function documentsTileFigures(docs: readonly DocumentItem[]) {
  return { count: docs.length, size: formatSize(docs.reduce((sum, d) => sum + (d.size || 0), 0)) };
}

export function RecentDocuments({
  documents,
  userEmail,
  deleteLabel,
  onOpen,
  onDelete,
}: {
  documents: readonly DocumentItem[];
  userEmail: string;
  deleteLabel: string;
  onOpen: (doc: DocumentItem) => void;
  onDelete: (doc: DocumentItem) => void;
}) {
  return (
    <ul className="space-y-2" data-testid="recent-documents">
      {documents.slice(0, RECENT_HOME_ROWS).map((doc) => (
        <li
          key={doc.id}
          onClick={() => onOpen(doc)}
          data-testid="recent-doc"
          data-doc-name={doc.name}
          className="flex cursor-pointer items-center gap-3 rounded-lg border border-slate-800 px-3 py-2 hover:border-sky-500/50"
        >
          {fileTypeIcon(doc)}
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm text-slate-100">{doc.name}</div>
            <div className="text-xs text-slate-500">
              {doc.owner} · {formatSize(doc.size)}
            </div>
          </div>
          {isOwnDocument(doc, userEmail) && (
            <button
              type="button"
              title={deleteLabel}
              aria-label={deleteLabel}
              onClick={(e) => {
                e.stopPropagation();
                onDelete(doc);
              }}
              className="rounded-md p-1.5 text-slate-400 hover:bg-slate-800 hover:text-red-300"
            >
              <Trash2 className="h-4 w-4" aria-hidden />
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}
