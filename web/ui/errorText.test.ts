import { describe, expect, it } from 'vitest';
import { asText, DETAIL_ONLY, errorStatus, errorText, FULL, OWN_ONLY, type ErrorSource } from './errorText';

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
