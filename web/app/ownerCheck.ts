// The rules that decide whether a stored node identity still belongs to the signed-in user.

export interface OwnedIdentity {
  id?: string;
  ownerEmail?: string;
  ownerId?: string;
  trustStatus?: string;
}

export interface ShareTarget {
  node_id?: string;
  owner_email?: string;
}

export type OwnerDecision<T> =
  | { kind: 'keep' }
  // ownerChanged: another account owns the node, so whatever this computer kept for its owner
  // (the vault PIN) goes too; false when the node is merely missing from the core.
  | { kind: 'forget'; ownerChanged: boolean }
  | { kind: 'update'; identity: T }
  | { kind: 'needTargets' };

const norm = (email: string | undefined | null) => (email ?? '').trim().toLowerCase();

/** What can be decided without asking the core. */
export function ownerPrecheck<T extends OwnedIdentity>(identity: T, email: string): OwnerDecision<T> {
  if (!identity.id || !email) return { kind: 'keep' };
  if (identity.ownerEmail && norm(identity.ownerEmail) !== norm(email)) return { kind: 'forget', ownerChanged: true };
  return { kind: 'needTargets' };
}

/**
 * The decision once the share targets are known; `targets` null means the list could not be
 * fetched, which keeps the identity as it is.
 */
export function ownerDecision<T extends OwnedIdentity>(
  identity: T,
  email: string,
  userId: string,
  targets: readonly ShareTarget[] | null,
): OwnerDecision<T> {
  const first = ownerPrecheck(identity, email);
  if (first.kind !== 'needTargets') return first;
  if (targets === null) return { kind: 'keep' };
  const target = targets.find((t) => t.node_id === identity.id);
  if (!target) return identity.trustStatus === 'verified' ? { kind: 'forget', ownerChanged: false } : { kind: 'keep' };
  if (target.owner_email && norm(target.owner_email) !== norm(email)) return { kind: 'forget', ownerChanged: true };
  if (!identity.ownerEmail || identity.ownerId !== userId) {
    return { kind: 'update', identity: { ...identity, ownerEmail: email, ownerId: userId } };
  }
  return { kind: 'keep' };
}
