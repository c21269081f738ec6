import { describe, expect, it } from 'vitest';
import { chooseScreen, type ScreenInputs } from './screen';
import { ownerDecision, ownerPrecheck } from './ownerCheck';
import { parseIdleMinutes, parseStoredList, toggleInList } from './settings';
import { asText, DETAIL_ONLY, errorStatus, errorText, FULL, OWN_ONLY, type ErrorSource } from './errorText';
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

describe('local settings', () => {
  it.each<[string | null, number]>([
    [null, 3], ['7', 3], ['abc', 3], ['', 3], ['1', 1], ['5', 5], ['10', 10], ['10.0', 10],
  ])('idle minutes %j -> %i', (raw, minutes) => {
    expect(parseIdleMinutes(raw)).toBe(minutes);
  });

  it.each<[string | null, string[]]>([
    [null, []], ['not json', []], ['{"a":1}', []], ['"doc"', []], ['["d1","d2"]', ['d1', 'd2']],
  ])('stored list %j', (raw, list) => {
    expect(parseStoredList(raw)).toEqual(list);
  });

  it('toggling twice restores the list; a new value goes to the end', () => {
    const list = ['peer:a', 'group:b'];
    expect(toggleInList(toggleInList(list, 'd9'), 'd9')).toEqual(list);
    expect(toggleInList(list, 'peer:c')).toEqual(['peer:a', 'group:b', 'peer:c']);
    expect(toggleInList(list, 'peer:a')).toEqual(['group:b']);
  });
});

describe('error texts', () => {
  const reply = (data: unknown, status = 400) =>
    Object.assign(new Error('Request failed with status code ' + status), { response: { status, data } });

  it.each<[string, unknown, readonly ErrorSource[], string]>([
    ['detail first', reply({ detail: 'bad token', message: 'm' }), FULL, 'bad token'],
    ['message when no detail', reply({ message: 'm' }), FULL, 'm'],
    ['own text when the body says nothing', reply({}), FULL, 'Request failed with status code 400'],
    ['fixed text last', {}, FULL, 'FALLBACK'],
    ['detail-only actions skip message and own text', reply({ message: 'm' }), DETAIL_ONLY, 'FALLBACK'],
    ['structured detail as JSON text', reply({ detail: [{ loc: ['body'], msg: 'x' }] }), FULL, '[{"loc":["body"],"msg":"x"}]'],
    ['structured message as JSON text', reply({ message: { code: 7 } }), FULL, '{"code":7}'],
    ['a rejected native text', 'PIN non configurato.', OWN_ONLY, 'PIN non configurato.'],
    ['a rejection without text', undefined, OWN_ONLY, 'FALLBACK'],
    ['an empty detail is skipped', reply({ detail: '', message: 'm' }), FULL, 'm'],
    ['the body\'s error field before the own text', reply({ error: 'no model', detail: 'd' }, 503), ['error', 'own'], 'no model'],
  ])('%s', (_name, err, order, expected) => {
    expect(errorText(err, order, 'FALLBACK')).toBe(expected);
  });

  it('never hands back anything but text', () => {
    for (const v of [0, false, { a: 1 }, [1]]) expect(typeof asText(v)).toBe('string');
    expect(asText(null)).toBeNull();
  });

  it('reads the status of a reply and none of a network failure', () => {
    expect(errorStatus(reply({}, 403))).toBe(403);
    expect(errorStatus(new Error('Network Error'))).toBeNull();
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
