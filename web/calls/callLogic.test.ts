import { describe, expect, it } from 'vitest';
import type { CallRecord } from '../api/calls';
import { it as t } from '../i18n/it';
import {
  callSubtitle,
  callTitle,
  clockBase,
  clockSeconds,
  clockText,
  decayPeerLevel,
  ownLevelFor,
  peerLevelFor,
  reconcileCall,
  statusLine,
} from './callLogic';

const call = (over: Partial<CallRecord> = {}): CallRecord => ({
  id: 'c1',
  status: 'ringing',
  caller_node_id: 'ana',
  callee_node_id: 'bob',
  caller_node_name: 'Ana PC',
  callee_node_name: 'Bob PC',
  caller_email: 'ana@example.org',
  callee_email: 'bob@example.org',
  ...over,
});

describe('title, subtitle and status line', () => {
  const group = { group_id: 'g1', group_name: 'Team', callee_node_id: 'group:g1', callee_node_name: 'Team' };
  it.each<[string, Partial<CallRecord>, string, string, string]>([
    ['1:1 outgoing', {}, 'ana', 'Bob PC', 'bob@example.org'],
    ['1:1 incoming', {}, 'bob', 'Ana PC', 'ana@example.org'],
    ['group outgoing', group, 'ana', 'Gruppo · Team', t.groupCallSubtitle],
    ['group incoming', group, 'bob', 'Gruppo · Team', `${t.groupCallStartedBy} Ana PC`],
    ['group by callee id only, no name', { callee_node_id: 'group:g2', callee_node_name: 'g2 name' }, 'bob', 'Gruppo · g2 name', `${t.groupCallStartedBy} Ana PC`],
  ])('%s', (_name, over, me, title, subtitle) => {
    expect(callTitle(call(over), me, t)).toBe(title);
    expect(callSubtitle(call(over), me, t)).toBe(subtitle);
  });

  it('says who rings, and the clock while active', () => {
    expect(statusLine(call(), 'bob', 0, t)).toBe(t.incomingCallStatus);
    expect(statusLine(call(), 'ana', 0, t)).toBe(t.ringingCallStatus);
    expect(statusLine(call({ status: 'active' }), 'ana', 65, t)).toBe('In conversazione · 01:05');
  });
});

describe('the call clock', () => {
  it.each([
    [0, '00:00'],
    [7, '00:07'],
    [65, '01:05'],
    [599, '09:59'],
    [7500, '125:00'],
  ])('%i s reads %s', (seconds, text) => {
    expect(clockText(seconds)).toBe(text);
  });

  it('counts from the answer time, or from now without one, never below 0', () => {
    const now = Date.parse('2026-01-01T10:01:05Z');
    const base = clockBase('2026-01-01T10:00:00Z', now);
    expect(clockSeconds(base, now)).toBe(65);
    expect(clockSeconds(base, now + 499)).toBe(65);
    expect(clockBase(null, now)).toBe(now);
    expect(clockBase('not a time', now)).toBe(now);
    expect(clockSeconds(clockBase('2026-01-01T10:02:00Z', now), now)).toBe(0);
  });
});

describe('meters', () => {
  it('three turns without frames bring the peer meter from 1.0 to 0.42, and never below 0.15', () => {
    const seen = [1];
    for (let i = 0; i < 3; i++) seen.push(decayPeerLevel(seen[seen.length - 1]));
    expect(seen).toEqual([1, 0.75, 0.5625, 0.421875]);
    expect(decayPeerLevel(0.16)).toBe(0.15);
  });

  it.each<[boolean, unknown, number]>([
    [true, 0.9, 0.12],
    [false, 0.5, 0.5],
    [false, 0.01, 0.15],
    [false, 3, 1],
    [false, undefined, 0.15],
  ])('own level muted=%s rms=%s gives %s', (muted, rms, level) => {
    expect(ownLevelFor(muted, rms)).toBe(level);
  });

  it('received audio moves the peer meter by its rms x 6.5 within 0.15..1', () => {
    expect(peerLevelFor(new Float32Array(1920).fill(0.1))).toBeCloseTo(0.65);
    expect(peerLevelFor(new Float32Array(1920))).toBe(0.15);
    expect(peerLevelFor(new Float32Array(4).fill(0.9))).toBe(1);
  });
});

describe('reconciling the held call with the active-call poll', () => {
  const held = call({ status: 'active', answer_signature: 'sig' });
  it('keeps the held object when id, status and answer signature are the same', () => {
    expect(reconcileCall(held, { ...held, answered_at: 'later', caller_node_name: 'renamed' })).toBe(held);
  });

  it.each<[string, CallRecord | null, CallRecord | null]>([
    ['another status', call({ status: 'ringing', answer_signature: 'sig' }), null],
    ['another signature', call({ status: 'active', answer_signature: 'other' }), null],
    ['another call', call({ id: 'c2', status: 'active', answer_signature: 'sig' }), null],
  ])('takes the answer for %s', (_name, answer) => {
    expect(reconcileCall(held, answer)).toBe(answer);
  });

  it('clears on no call, ignores an ended call, and takes a new call when none is held', () => {
    expect(reconcileCall(held, null)).toBeNull();
    expect(reconcileCall(held, call({ status: 'ended' }))).toBe(held);
    expect(reconcileCall(null, call({ status: 'ended' }))).toBeNull();
    const ringing = call();
    expect(reconcileCall(null, ringing)).toBe(ringing);
  });
});
