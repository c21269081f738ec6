import { describe, expect, it } from 'vitest';
import { chooseScreen, type ScreenInputs } from './screen';
import { ownerDecision, ownerPrecheck } from './ownerCheck';
import { nicknameForCheck, pinInput, pinSetupError, remainingFromStatus } from './pinRules';

describe('screen choice', () => {
  const base: ScreenInputs = {
    loading: false, hasSession: true, hasIdentity: true, locked: false, needsPinSetup: false, pinStatusKnown: true,
  };
  it.each<[string, Partial<ScreenInputs>, string]>([
    ['loading wins over everything', { loading: true, hasSession: false }, 'loading'],
    ['no session: sign-in', { hasSession: false, locked: true }, 'signin'],
    ['no identity: enrolment even while locked', { hasIdentity: false, locked: true, needsPinSetup: true }, 'enrol'],
    ['locked', { locked: true }, 'lock'],
    ['PIN set-up', { needsPinSetup: true }, 'lock'],
    ['PIN status not answered yet: covered, not the shell', { pinStatusKnown: false }, 'lock'],
    ['everything settled: shell', {}, 'shell'],
  ])('%s', (_name, over, expected) => {
    expect(chooseScreen({ ...base, ...over })).toBe(expected);
  });
});

describe('node owner check', () => {
  const identity = { id: 'n1', ownerEmail: '', ownerId: '', trustStatus: 'verified' };
  const mine = [{ node_id: 'n1', owner_email: 'ana@x.io' }];
  it.each<[string, object, string, unknown[] | null, string]>([
    ['no id: kept without asking', { id: '' }, 'ana@x.io', null, 'keep'],
    ['no e-mail: kept', {}, '', mine, 'keep'],
    ['stored owner differs: forgotten', { ownerEmail: 'bob@x.io' }, 'ana@x.io', mine, 'forget'],
    ['target owned by someone else: forgotten', {}, 'ana@x.io', [{ node_id: 'n1', owner_email: 'bob@x.io' }], 'forget'],
    ['verified and missing from the targets: forgotten', {}, 'ana@x.io', [{ node_id: 'n2' }], 'forget'],
    ['pending and missing: kept', { trustStatus: 'pending' }, 'ana@x.io', [], 'keep'],
    ['target list failed: kept', {}, 'ana@x.io', null, 'keep'],
    ['owner already filled and same id: kept', { ownerEmail: 'ana@x.io', ownerId: 'u1' }, 'ana@x.io', mine, 'keep'],
    ['owner id differs: updated', { ownerEmail: 'ana@x.io', ownerId: 'u0' }, 'ana@x.io', mine, 'update'],
    ['target without owner e-mail: updated', {}, 'ana@x.io', [{ node_id: 'n1' }], 'update'],
  ])('%s', (_name, over, email, targets, kind) => {
    expect(ownerDecision({ ...identity, ...over }, email, 'u1', targets as never).kind).toBe(kind);
  });

  it('compares e-mails trimmed and ignoring case, and stores the e-mail exactly as given', () => {
    expect(ownerPrecheck({ ...identity, ownerEmail: ' ANA@x.io ' }, 'ana@X.IO').kind).toBe('needTargets');
    const d = ownerDecision(identity, ' Ana@X.io', 'u1', [{ node_id: 'n1', owner_email: 'ana@x.io ' }]);
    expect(d).toEqual({ kind: 'update', identity: { ...identity, ownerEmail: ' Ana@X.io', ownerId: 'u1' } });
  });

  it('forgets on a stored owner mismatch before any target is needed', () => {
    expect(ownerPrecheck({ ...identity, ownerEmail: 'bob@x.io' }, 'ana@x.io').kind).toBe('forget');
  });

  it.each<[string, object, unknown[], boolean]>([
    ['stored owner differs', { ownerEmail: 'bob@x.io' }, mine, true],
    ['listed under another owner', {}, [{ node_id: 'n1', owner_email: 'bob@x.io' }], true],
    ['missing from the core, same owner', { ownerEmail: 'ana@x.io' }, [], false],
  ])('tells whether the owner changed when forgetting: %s', (_name, over, targets, ownerChanged) => {
    expect(ownerDecision({ ...identity, ...over }, 'ana@x.io', 'u1', targets as never)).toEqual({ kind: 'forget', ownerChanged });
  });
});

describe('PIN rules', () => {
  it.each<[string, string, string | null]>([
    ['1234567', '1234567', null],
    ['123456', ' 123456 ', null],
    ['12345', '12345', 'pinDigitsError'],
    ['123456789', '123456789', 'pinDigitsError'],
    ['12a456', '12a456', 'pinDigitsError'],
    ['123456', '654321', 'pinMismatchError'],
  ])('set-up %j / %j', (pin, confirmation, error) => {
    expect(pinSetupError(pin, confirmation)).toBe(error);
  });

  it('keeps only digits, at most eight', () => {
    expect(pinInput('1a2b3c')).toBe('123');
    expect(pinInput('123456789')).toBe('12345678');
  });

  it.each<[number | undefined, number]>([[undefined, 5], [0, 5], [1, 4], [4, 1], [7, 1]])(
    'failed %j shows %i remaining',
    (failed, remaining) => expect(remainingFromStatus(failed)).toBe(remaining),
  );

  it.each<[string, string]>([['@Ana', 'ana'], ['  @ab ', 'ab'], ['@@x', '@x'], ['Bob', 'bob']])(
    'nickname %j is checked as %j',
    (typed, checked) => expect(nicknameForCheck(typed)).toBe(checked),
  );
});
