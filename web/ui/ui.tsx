// Small building blocks shared by the screens: cards, fields, buttons and message boxes.

import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode } from 'react';
import { LoaderCircle, LogOut } from 'lucide-react';
import { CoreUnreachableNotice } from './CoreStatus';
import { useOwnFieldCheck, type CheckTexts } from './fieldCheck';
import type { UiTexts } from '../i18n';

export function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(' ');
}

export function FullScreenSpinner() {
  return (
    <div className="flex h-screen w-screen items-center justify-center bg-[#020817]" data-testid="boot-spinner">
      <LoaderCircle className="h-10 w-10 animate-spin text-sky-400" aria-hidden />
    </div>
  );
}

/** A centred card on the dark page, used by sign-in, enrolment and the lock screen. */
export function CenteredCard({
  children,
  texts,
  wide = false,
  testId,
}: {
  children: ReactNode;
  texts: Pick<UiTexts, 'coreUnreachable'>;
  wide?: boolean;
  testId?: string;
}) {
  return (
    // The page itself never scrolls: the screen does, when the card is taller than the window.
    <div
      className="h-screen w-full overflow-y-auto bg-[#020817] bg-[radial-gradient(ellipse_at_top,_rgba(14,165,233,0.12),_transparent_60%)] text-slate-200"
      data-testid={testId}
    >
      <div className="flex min-h-full items-center justify-center p-6">
        <div
          className={cx(
            'w-full rounded-2xl border border-slate-800 bg-slate-900/70 p-8 shadow-2xl shadow-sky-950/40 backdrop-blur',
            wide ? 'max-w-lg' : 'max-w-md',
          )}
        >
          <CoreUnreachableNotice texts={texts} />
          {children}
        </div>
      </div>
    </div>
  );
}

export function Card({ children, className, testId }: { children: ReactNode; className?: string; testId?: string }) {
  return (
    <section className={cx('rounded-2xl border border-slate-800 bg-slate-900/60 p-6 shadow-lg shadow-black/20', className)} data-testid={testId}>
      {children}
    </section>
  );
}

/** A text field whose failed checks show the page's `texts`. */
export function TextField({ icon, texts, className, ...rest }: InputHTMLAttributes<HTMLInputElement> & { icon?: ReactNode; texts: CheckTexts }) {
  const checked = useOwnFieldCheck(texts);
  return (
    <div className="relative">
      {icon && <span className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-slate-500">{icon}</span>}
      <input
        {...rest}
        ref={checked}
        className={cx(
          'w-full rounded-lg border border-slate-700 bg-slate-950/70 px-3 py-2.5 text-sm text-slate-100 placeholder-slate-500 outline-none transition focus:border-sky-500 focus:ring-2 focus:ring-sky-500/30',
          icon ? 'pl-9' : undefined,
          className,
        )}
      />
    </div>
  );
}

type Tone = 'primary' | 'danger' | 'ghost' | 'amber';

const TONES: Record<Tone, string> = {
  primary: 'bg-sky-600 text-white hover:bg-sky-500 disabled:bg-sky-900 disabled:text-sky-300/60',
  danger: 'bg-red-600 text-white hover:bg-red-500 disabled:bg-red-950 disabled:text-red-300/60',
  ghost: 'border border-slate-700 bg-slate-900 text-slate-200 hover:border-slate-500 hover:bg-slate-800 disabled:opacity-50',
  amber: 'border border-amber-500/40 bg-amber-500/10 text-amber-300 hover:bg-amber-500/20 disabled:opacity-50',
};

export function Button({ tone = 'primary', className, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: Tone }) {
  return (
    <button
      type="button"
      {...rest}
      className={cx(
        'inline-flex items-center justify-center gap-2 rounded-lg px-4 py-2.5 text-sm font-medium transition disabled:cursor-not-allowed',
        TONES[tone],
        className,
      )}
    />
  );
}

type BoxTone = 'error' | 'success' | 'notice';

const BOX_TONES: Record<BoxTone, string> = {
  error: 'border-red-500/40 bg-red-500/10 text-red-300',
  success: 'border-emerald-500/40 bg-emerald-500/10 text-emerald-300',
  notice: 'border-amber-500/40 bg-amber-500/10 text-amber-200',
};

/** A message box; drawn only when there is a text. */
export function MessageBox({ tone, text, testId }: { tone: BoxTone; text: string; testId?: string }) {
  if (!text) return null;
  return (
    <div role={tone === 'error' ? 'alert' : 'status'} data-testid={testId} className={cx('rounded-lg border px-3 py-2 text-sm', BOX_TONES[tone])}>
      {text}
    </div>
  );
}

/** The header of a centred card: an icon tile, a title, a subtitle and an action on the right. */
export function CardHeader({
  icon,
  title,
  subtitle,
  action,
  tone = 'sky',
}: {
  icon: ReactNode;
  title: string;
  subtitle: ReactNode;
  action?: ReactNode;
  tone?: 'sky' | 'amber';
}) {
  return (
    <div className="mb-6 flex items-start justify-between gap-4">
      <div className="flex items-center gap-3">
        <div className={cx('rounded-xl border p-2.5', tone === 'amber' ? 'border-amber-500/30 bg-amber-500/10 text-amber-400' : 'border-sky-500/30 bg-sky-500/10 text-sky-400')}>
          {icon}
        </div>
        <div>
          <h1 className="text-xl font-semibold tracking-tight text-slate-50">{title}</h1>
          <p className={cx('text-xs', tone === 'amber' ? 'text-slate-400' : 'text-sky-300/80')}>{subtitle}</p>
        </div>
      </div>
      {action}
    </div>
  );
}

/** The small sign-out button of the sign-in, enrolment and lock cards. */
export function LogoutIconButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      title={label}
      aria-label={label}
      className="rounded-lg border border-slate-700 p-2 text-slate-400 transition hover:border-red-500/50 hover:text-red-300"
    >
      <LogOut className="h-4 w-4" />
    </button>
  );
}
