// @vitest-environment jsdom
// The modal's local confirmation and voting, with the core and the native side replaced.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import type { QuorumRequest } from '../api/quorum';
import { it as italian } from '../i18n/it';

const api = vi.hoisted(() => ({ signQuorumVote: vi.fn() }));
vi.mock('../api/quorum', () => api);
const bridge = vi.hoisted(() => ({
  getVaultPinStatus: vi.fn(),
  verifyVaultPin: vi.fn(),
  authenticateBiometric: vi.fn(),
}));
vi.mock('../bridge/nativeBridge', () => bridge);

import { Scope } from '../sender/scope';
import { QuorumApprovalModal } from './QuorumApprovalModal';

const LIVE = new Scope();

const request = (id: string, extra: Partial<QuorumRequest> = {}): QuorumRequest => ({
  request_id: id,
  node_id: 'n1',
  node_name: 'Desk',
  policy_name: `Policy ${id}`,
  approvals_count: 0,
  required_approvals: 2,
  total_approvers: 3,
  ...extra,
});

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const press = async (name: string) => {
  fireEvent.click(screen.getByText(name));
  await flush();
};
const errorBox = () => screen.queryByTestId('quorum-error')?.textContent ?? null;
const bannerBox = () => screen.queryByTestId('quorum-banner')?.textContent ?? null;

function show(requests: QuorumRequest[]) {
  const onVoted = vi.fn();
  const view = render(<QuorumApprovalModal visible requests={requests} texts={italian} onClose={() => undefined} onVoted={onVoted} scope={() => LIVE} />);
  const rerender = (next: QuorumRequest[]) =>
    view.rerender(<QuorumApprovalModal visible requests={next} texts={italian} onClose={() => undefined} onVoted={onVoted} scope={() => LIVE} />);
  return { onVoted, rerender };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetAllMocks();
  bridge.authenticateBiometric.mockResolvedValue(false);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('QuorumApprovalModal', () => {
  it('refused consent with a PIN set opens the PIN form; a wrong PIN keeps it, the right one votes with the proof', async () => {
    bridge.getVaultPinStatus.mockResolvedValue({ has_pin: true, biometric_available: true, failed_attempts: 0 });
    bridge.verifyVaultPin.mockResolvedValueOnce({ valid: false, remaining_attempts: 3, wiped: false });
    bridge.verifyVaultPin.mockResolvedValueOnce({ valid: true, remaining_attempts: 5, wiped: false });
    api.signQuorumVote.mockResolvedValue({ request_status: 'pending', approvals_count: 1, required_approvals: 2 });
    const { onVoted } = show([request('a')]);
    expect(screen.getByTestId('quorum-badge').textContent).toBe('Velward Quorum · 0/2 (su 3)');

    await press(italian.quorumApproveBtn);
    expect(bridge.authenticateBiometric).toHaveBeenCalledWith('Velward: Approva "Policy a"');
    const pin = screen.getByPlaceholderText(italian.quorumPinPlaceholder);
    fireEvent.change(pin, { target: { value: ' 111111 ' } });
    await press(italian.quorumConfirmPinBtn);
    expect(bridge.verifyVaultPin).toHaveBeenLastCalledWith('111111');
    expect(errorBox()).toBe('PIN Vault non valido (3 tentativi rimasti).');
    expect(api.signQuorumVote).not.toHaveBeenCalled();

    fireEvent.change(screen.getByPlaceholderText(italian.quorumPinPlaceholder), { target: { value: '123456' } });
    await press(italian.quorumConfirmPinBtn);
    expect(api.signQuorumVote).toHaveBeenCalledWith(request('a'), 'approve', true, LIVE);
    expect(bannerBox()).toBe('Firma ML-DSA-65 inviata (1/2).');
    expect(onVoted).toHaveBeenCalledTimes(1);
    expect(screen.queryByPlaceholderText(italian.quorumPinPlaceholder)).toBeNull();

    await act(() => vi.advanceTimersByTimeAsync(2_999));
    expect(bannerBox()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bannerBox()).toBeNull();
  });

  it.each([
    ['requires a proof: nothing is sent, the requirement shows', true, null, italian.quorumBioOrPinRequired],
    ['requires none: the vote goes out without a proof', false, false, null],
  ])('without consent or PIN, a policy that %s', async (_name, required, flag, error) => {
    bridge.getVaultPinStatus.mockResolvedValue({ has_pin: false, biometric_available: false, failed_attempts: 0 });
    api.signQuorumVote.mockResolvedValue({ request_status: 'rejected' });
    show([request('a', { require_biometric: required })]);
    await press(italian.quorumRejectBtn);
    expect(bridge.authenticateBiometric).not.toHaveBeenCalled();
    if (flag === null) expect(api.signQuorumVote).not.toHaveBeenCalled();
    else expect(api.signQuorumVote).toHaveBeenCalledWith(expect.objectContaining({ request_id: 'a' }), 'reject', flag, LIVE);
    expect(errorBox()).toBe(error);
    if (flag !== null) expect(bannerBox()).toBe(italian.quorumVetoBanner);
  });

  it('accepted consent votes at once; a refusal shows the core\'s detail and a new first request clears it', async () => {
    bridge.getVaultPinStatus.mockResolvedValue({ has_pin: true, biometric_available: true, failed_attempts: 0 });
    bridge.authenticateBiometric.mockResolvedValue(true);
    api.signQuorumVote.mockRejectedValueOnce({ response: { data: { detail: 'Firma ML-DSA-65 non valida per questa richiesta.' } } });
    api.signQuorumVote.mockResolvedValueOnce({ request_status: 'approved', approvals_count: 2, required_approvals: 2 });
    const { rerender } = show([request('a')]);
    await press(italian.quorumApproveBtn);
    expect(api.signQuorumVote).toHaveBeenCalledWith(request('a'), 'approve', true, LIVE);
    expect(errorBox()).toBe('Firma ML-DSA-65 non valida per questa richiesta.');

    await press(italian.quorumApproveBtn);
    expect(bannerBox()).toBe('Quorum Post-Quantum raggiunto (2/2). Operazione autorizzata.');
    expect(errorBox()).toBeNull();

    api.signQuorumVote.mockRejectedValueOnce(new Error('Trascrizione crittografica Quorum non integra.'));
    await press(italian.quorumApproveBtn);
    expect(errorBox()).toBe('Trascrizione crittografica Quorum non integra.');
    rerender([request('b')]);
    await flush();
    expect(screen.getByTestId('quorum-policy').textContent).toBe('Policy b');
    expect(errorBox()).toBeNull();
    expect(bannerBox()).not.toBeNull();
  });

  it('a failing PIN status shows its own text, else the fixed one', async () => {
    bridge.getVaultPinStatus.mockRejectedValueOnce('Comando non disponibile');
    show([request('a')]);
    await press(italian.quorumApproveBtn);
    expect(errorBox()).toBe('Comando non disponibile');
    bridge.getVaultPinStatus.mockRejectedValueOnce({});
    await press(italian.quorumApproveBtn);
    expect(errorBox()).toBe(italian.quorumLocalAuthFailed);
  });
});

/** A promise the test settles when it chooses. */
function held<T>() {
  let settle!: (value: T) => void;
  const promise = new Promise<T>((resolve) => (settle = resolve));
  return { promise, settle };
}

describe('QuorumApprovalModal races with a held local check', () => {
  const pinStatus = { has_pin: true, biometric_available: true, failed_attempts: 0 };
  const openPinForm = async () => {
    await press(italian.quorumApproveBtn);
    fireEvent.change(screen.getByPlaceholderText(italian.quorumPinPlaceholder), { target: { value: '111111' } });
  };
  const submitPin = () => fireEvent.submit(screen.getByTestId('quorum-pin-form'));

  it.each<[string, (view: ReturnType<typeof show>) => Promise<void>, { prompts: number; pinChecks: number; votes: number; pinForm: boolean }]>([
    ['consent refused after another request came first: no PIN form under it', async ({ rerender }) => {
      const consent = held<boolean>();
      bridge.authenticateBiometric.mockReturnValueOnce(consent.promise);
      await press(italian.quorumApproveBtn);
      rerender([request('b')]);
      await act(async () => consent.settle(false));
    }, { prompts: 1, pinChecks: 0, votes: 0, pinForm: false }],
    ['consent given after another request came first: nothing is signed', async ({ rerender }) => {
      const consent = held<boolean>();
      bridge.authenticateBiometric.mockReturnValueOnce(consent.promise);
      await press(italian.quorumRejectBtn);
      rerender([request('b'), request('a')]);
      await act(async () => consent.settle(true));
    }, { prompts: 1, pinChecks: 0, votes: 0, pinForm: false }],
    ['two presses during one prompt: one prompt, one vote', async () => {
      const consent = held<boolean>();
      bridge.authenticateBiometric.mockReturnValueOnce(consent.promise);
      fireEvent.click(screen.getByText(italian.quorumApproveBtn));
      fireEvent.click(screen.getByText(italian.quorumApproveBtn));
      fireEvent.click(screen.getByText(italian.quorumRejectBtn));
      await flush();
      await act(async () => consent.settle(true));
    }, { prompts: 1, pinChecks: 0, votes: 1, pinForm: false }],
    ['Enter twice with a wrong PIN: one check, one try spent', async () => {
      await openPinForm();
      const check = held<{ valid: boolean; remaining_attempts: number; wiped: boolean }>();
      bridge.verifyVaultPin.mockReturnValueOnce(check.promise);
      submitPin();
      submitPin();
      await act(async () => check.settle({ valid: false, remaining_attempts: 4, wiped: false }));
    }, { prompts: 1, pinChecks: 1, votes: 0, pinForm: true }],
    ['a valid PIN after another request came first: nothing is signed', async ({ rerender }) => {
      await openPinForm();
      const check = held<{ valid: boolean; remaining_attempts: number; wiped: boolean }>();
      bridge.verifyVaultPin.mockReturnValueOnce(check.promise);
      submitPin();
      rerender([request('b')]);
      await act(async () => check.settle({ valid: true, remaining_attempts: 5, wiped: false }));
    }, { prompts: 1, pinChecks: 1, votes: 0, pinForm: false }],
  ])('%s', async (_name, race, expected) => {
    bridge.getVaultPinStatus.mockResolvedValue(pinStatus);
    api.signQuorumVote.mockResolvedValue({ request_status: 'pending', approvals_count: 1, required_approvals: 2 });
    const view = show([request('a')]);
    await race(view);
    await flush();
    expect(bridge.authenticateBiometric).toHaveBeenCalledTimes(expected.prompts);
    expect(bridge.verifyVaultPin).toHaveBeenCalledTimes(expected.pinChecks);
    expect(api.signQuorumVote).toHaveBeenCalledTimes(expected.votes);
    if (expected.votes) expect(api.signQuorumVote).toHaveBeenCalledWith(request('a'), 'approve', true, LIVE);
    expect(screen.queryByTestId('quorum-pin-form') !== null).toBe(expected.pinForm);
  });
});
