import { describe, expect, it } from 'vitest';
import { fetchFailed, replyRefused } from '../sender/sender';
import { asText, DETAIL_ONLY, errorStatus, errorText, FULL, OWN_ONLY, shownText, type ErrorSource } from './errorText';

describe('error texts', () => {
  // A failed request as the request layer hands it on: the client's own English message, the
  // mark of what came back, and the reply.
  const reply = (data: unknown, status = 400) =>
    Object.assign(new Error('Request failed with status code ' + status), { coreReply: 'status', response: { status, data } });
  const refused = replyRefused('a redirect');

  it.each<[string, unknown, readonly ErrorSource[], string]>([
    ['detail first', reply({ detail: 'bad token', message: 'm' }), FULL, 'bad token'],
    ['message when no detail', reply({ message: 'm' }), FULL, 'm'],
    ['a reply that says nothing: the fixed text, never the client\'s own', reply({}), FULL, 'FALLBACK'],
    ['a reply that is not JSON: the fixed text', reply('<html>Forbidden</html>', 403), FULL, 'FALLBACK'],
    ['fixed text last', {}, FULL, 'FALLBACK'],
    ['detail-only actions skip message and own text', reply({ message: 'm' }), DETAIL_ONLY, 'FALLBACK'],
    ['structured detail as JSON text', reply({ detail: [{ loc: ['body'], msg: 'x' }] }), FULL, '[{"loc":["body"],"msg":"x"}]'],
    ['structured message as JSON text', reply({ message: { code: 7 } }), FULL, '{"code":7}'],
    ['a rejected native text', 'PIN non configurato.', OWN_ONLY, 'PIN non configurato.'],
    ['a rejection without text', undefined, OWN_ONLY, 'FALLBACK'],
    ['an empty detail is skipped', reply({ detail: '', message: 'm' }), FULL, 'm'],
    ['the body\'s error field before the own text', reply({ error: 'no model', detail: 'd' }, 503), ['error', 'own'], 'no model'],
    // Opening, exporting and sharing a document show the failure's own text: for a request, the core's word.
    ['own-text actions show a refusal\'s detail', reply({ detail: 'Condivisione revocata' }, 403), OWN_ONLY, 'Condivisione revocata'],
    ['own-text actions: a bare 403 gives the fixed text', reply({}, 403), OWN_ONLY, 'FALLBACK'],
    ['own-text actions still show the page\'s own failures', new Error('Integrità compromessa: hash SHA-256 non corrispondente.'), OWN_ONLY, 'Integrità compromessa: hash SHA-256 non corrispondente.'],
    ['a reply the page refused (a redirect, a body past its bound): the fixed text', refused, FULL, 'FALLBACK'],
    ['a 500 without a word: the fixed text', reply({}, 500), ['message', 'own'], 'FALLBACK'],
    ['a gateway that could not reach the core', reply('', 502), FULL, 'UNREACHABLE'],
    ['a 503 that says why: its word', reply({ detail: 'Manutenzione' }, 503), FULL, 'Manutenzione'],
    ['no reply', fetchFailed(), FULL, 'UNREACHABLE'],
    ['no reply, for a detail-only action', fetchFailed(), DETAIL_ONLY, 'UNREACHABLE'],
  ])('%s', (_name, err, order, expected) => {
    expect(errorText(err, order, 'FALLBACK', 'UNREACHABLE')).toBe(expected);
  });

  it('shows the core\'s word cleaned and cut to a sane length', () => {
    const phishing = `Sessione scaduta\u202E: reinserisci il PIN\u200D\u0007 ${'x'.repeat(200_000)}`;
    const shown = errorText(reply({ detail: phishing }), FULL, 'FALLBACK', 'UNREACHABLE');
    expect(shown.length).toBeLessThanOrEqual(300);
    expect(shown.startsWith('Sessione scaduta: reinserisci il PIN x')).toBe(true);
    expect(shown.endsWith('…')).toBe(true);
    expect(shown).not.toMatch(/[\u202E\u200D\u0007]/);
    // A word of nothing but marks says nothing: the next source speaks.
    expect(errorText(reply({ detail: '\u202E\u200B\u0000', message: 'm' }), FULL, 'FALLBACK', 'UNREACHABLE')).toBe('m');
    expect(shownText('\u2066\u2069')).toBeNull();
  });

  it('never hands back anything but text', () => {
    for (const v of [0, false, { a: 1 }, [1]]) expect(typeof asText(v)).toBe('string');
    expect(asText(null)).toBeNull();
  });

  it('reads the status of a reply and none of a network failure', () => {
    expect(errorStatus(reply({}, 403))).toBe(403);
    expect(errorStatus(fetchFailed())).toBeNull();
  });
});
