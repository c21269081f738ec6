// @vitest-environment jsdom
// The shared pieces show the texts they are handed, not whatever language the storage holds.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import { LANGUAGE_STORAGE_KEY, uiTexts } from '../i18n';
import { CoreReachable, NodeStatusMark } from './CoreStatus';
import { CenteredCard, TextField } from './ui';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe('texts handed to the shared pieces', () => {
  it('a field checks in the language it is given, and follows a change at the next render', () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'it');
    const { rerender } = render(<TextField texts={uiTexts.de} name="n" required value="" onChange={() => undefined} />);
    const field = screen.getByRole('textbox') as HTMLInputElement;
    expect(field.validationMessage).toBe(uiTexts.de.fieldRequired);
    rerender(<TextField texts={uiTexts.en} name="n" required value="" onChange={() => undefined} />);
    expect(field.validationMessage).toBe(uiTexts.en.fieldRequired);
  });

  it('the core-unreachable notice and the node mark speak the given language', () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, 'it');
    render(
      <CoreReachable.Provider value={false}>
        <CenteredCard texts={uiTexts.fr}>card</CenteredCard>
        <NodeStatusMark nodeName="pc" texts={uiTexts.fr} />
      </CoreReachable.Provider>,
    );
    expect(screen.getByTestId('core-unreachable').textContent).toBe(uiTexts.fr.coreUnreachable);
    expect(screen.getByTestId('sidebar-node').textContent).toContain(uiTexts.fr.coreOffline);
  });
});
