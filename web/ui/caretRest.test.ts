// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CARET_REST_MS, restCaretWhenIdle } from './caretRest';

let stop: () => void = () => {};

beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = '<input name="pin" /><textarea name="note"></textarea><button name="go">go</button>';
});
afterEach(() => {
  stop();
  vi.useRealTimers();
  document.body.innerHTML = '';
});

const el = (name: string) => document.querySelector<HTMLElement>(`[name="${name}"]`)!;
const key = () => document.dispatchEvent(new KeyboardEvent('keydown', { key: '4', bubbles: true }));
const click = (target: Element) => target.dispatchEvent(new Event('pointerdown', { bubbles: true }));

describe('a focused text field left alone', () => {
  it.each(['pin', 'note'])('%s lets go of its caret after the rest, and the next key brings it back', (name) => {
    el(name).focus();
    stop = restCaretWhenIdle(document);
    vi.advanceTimersByTime(CARET_REST_MS - 1);
    expect(document.activeElement).toBe(el(name));
    vi.advanceTimersByTime(1);
    expect(document.activeElement).toBe(document.body);
    key();
    expect(document.activeElement).toBe(el(name));
  });

  it('keys, clicks and input each start the rest anew', () => {
    el('pin').focus();
    stop = restCaretWhenIdle(document);
    for (const activity of [key, () => click(el('pin')), () => el('pin').dispatchEvent(new Event('input', { bubbles: true }))]) {
      vi.advanceTimersByTime(CARET_REST_MS - 1);
      activity();
      expect(document.activeElement).toBe(el('pin'));
    }
    vi.advanceTimersByTime(CARET_REST_MS);
    expect(document.activeElement).toBe(document.body);
  });

  it('leaves a focused button alone', () => {
    el('go').focus();
    stop = restCaretWhenIdle(document);
    vi.advanceTimersByTime(CARET_REST_MS * 2);
    expect(document.activeElement).toBe(el('go'));
  });

  it.each([
    ['a click after the rest', () => click(document.body)],
    ['the field gone from the screen', () => el('pin').remove()],
  ])('does not bring the field back after %s', (_, change) => {
    el('pin').focus();
    stop = restCaretWhenIdle(document);
    vi.advanceTimersByTime(CARET_REST_MS);
    change();
    key();
    expect(document.activeElement).toBe(document.body);
  });

  it('does not take the focus from what the user focused meanwhile', () => {
    el('pin').focus();
    stop = restCaretWhenIdle(document);
    vi.advanceTimersByTime(CARET_REST_MS);
    el('note').focus();
    key();
    expect(document.activeElement).toBe(el('note'));
  });

  it('does nothing once stopped', () => {
    el('pin').focus();
    stop = restCaretWhenIdle(document);
    stop();
    vi.advanceTimersByTime(CARET_REST_MS * 2);
    expect(document.activeElement).toBe(el('pin'));
    expect(vi.getTimerCount()).toBe(0);
  });
});
