import { describe, expect, it } from 'vitest';
import { parseIdleMinutes, parseStoredList, toggleInList } from './settings';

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
