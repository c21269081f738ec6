// The peer list poll ("mesh-peers"): the nodes this user may reach, this node left out, in the
// core's order. The chat section reads the same query; both share its cache.

import { useMemo } from 'react';
import { useQuery } from '@tanstack/react-query';
import { listPeers, type MeshPeer } from '../api/mesh';

export const PEERS_POLL_MS = 4_000;
const NO_PEERS: MeshPeer[] = [];

/** Runs while signed in with an enrolled node and a PIN set (also while locked). */
export function usePeerList(nodeId: string, enabled: boolean): MeshPeer[] {
  const query = useQuery({
    queryKey: ['mesh-peers', nodeId],
    queryFn: () => listPeers(nodeId),
    refetchInterval: PEERS_POLL_MS,
    refetchIntervalInBackground: true,
    enabled: enabled && !!nodeId,
  });
  const data = query.data ?? NO_PEERS;
  return useMemo(() => data.filter((p) => p.node_id !== nodeId), [data, nodeId]);
}
