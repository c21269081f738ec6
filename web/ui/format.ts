// Small display helpers shared by the chat and the document vault, and readers that take a
// field from a peer's or the core's record only when it has the expected type.

/** A text field, or '' when the value is anything but a text. */
export function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** A finite number, or 0. */
export function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

/** A plain object, or an empty one. */
export function obj(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/** A list, or an empty one. */
export function list<T = unknown>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

/** A byte count as "n KB" or, from 1,000,000 bytes up, "n.n MB". */
export function formatSize(bytes: unknown): string {
  const n = num(bytes);
  if (!n) return '0 KB';
  if (n >= 1_000_000) return `${(n / 1_048_576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(n / 1024))} KB`;
}

/** How long ago a time was: "1m" at least, then minutes, hours or days; the fallback without a time. */
export function formatLastSeen(time: unknown, fallback = 'Offline', now = Date.now()): string {
  const text = str(time);
  if (!text) return fallback;
  const at = Date.parse(text);
  if (Number.isNaN(at)) return fallback;
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return '1m';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

export interface OsLabel {
  label: string;
  mobile: boolean;
}

const OS_RULES: Array<[string[], string, boolean]> = [
  [['ios', 'iphone', 'ipad'], 'iOS', true],
  [['android'], 'Android', true],
  [['mac', 'darwin'], 'macOS', false],
  [['win'], 'Windows', false],
  [['chromeos', 'cros'], 'ChromeOS', false],
  [['linux', 'ubuntu', 'debian', 'fedora'], 'Linux', false],
  [['mobile'], 'Mobile', true],
];

/** The operating system's display label and whether the node is a mobile one. */
export function osLabel(osName: unknown, nodeType: unknown): OsLabel {
  const joined = `${str(osName)} ${str(nodeType)}`.toLowerCase();
  for (const [words, label, mobile] of OS_RULES) {
    if (words.some((w) => joined.includes(w))) return { label, mobile };
  }
  return { label: str(osName).trim() || 'Desktop', mobile: false };
}

/** Replaces the per-file attachment limit named in a text ("2 MB", "2 Mo") by the real one. */
export function withFileLimit(text: string): string {
  return text.replace(/\b2 (MB|Mo)\b/, '200 MB');
}
