// A text field left focused on a screen nobody types into lets go of its caret after a while, as
// the desktop's own fields stop blinking theirs: in the web view every blink of the caret is a
// repaint of the page, which keeps the window drawing (tens of wake-ups a second) for as long as
// the screen stays up. The next key pressed with nothing focused goes back into that field, so
// typing works as if it had never let go.

import { useEffect } from 'react';

/** Time without a key, click or input after which a focused text field lets go of its caret. */
export const CARET_REST_MS = 10_000;

const typesIn = (el: Element | null): el is HTMLElement =>
  !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || (el as HTMLElement).isContentEditable === true);

/**
 * Watches `doc` until the returned function is called: after `restMs` without a key, a click or
 * an input, the focused text field (if any) is blurred; a key pressed while nothing is focused
 * then focuses it again before the key takes effect. A click forgets it: the user chose anew.
 */
export function restCaretWhenIdle(doc: Document, restMs = CARET_REST_MS): () => void {
  const view = doc.defaultView ?? globalThis;
  let rested: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const rest = () => {
    timer = undefined;
    const el = doc.activeElement;
    if (!typesIn(el)) return;
    rested = el;
    el.blur();
  };
  const arm = () => {
    if (timer !== undefined) view.clearTimeout(timer);
    timer = view.setTimeout(rest, restMs);
  };
  const onKey = () => {
    const nothingFocused = !doc.activeElement || doc.activeElement === doc.body;
    if (rested && nothingFocused && rested.isConnected) rested.focus();
    rested = null;
    arm();
  };
  const onPointer = () => {
    rested = null;
    arm();
  };

  doc.addEventListener('keydown', onKey, true);
  doc.addEventListener('pointerdown', onPointer, true);
  doc.addEventListener('input', arm, true);
  arm();
  return () => {
    if (timer !== undefined) view.clearTimeout(timer);
    doc.removeEventListener('keydown', onKey, true);
    doc.removeEventListener('pointerdown', onPointer, true);
    doc.removeEventListener('input', arm, true);
    rested = null;
  };
}

/** `restCaretWhenIdle` on the page's document while the calling screen is up. */
export function useCaretRest(): void {
  useEffect(() => restCaretWhenIdle(document), []);
}
