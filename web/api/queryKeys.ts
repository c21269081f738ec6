// The cache keys of the core's replies that the page keeps: the chat lists, the conversations
// and the active call, which the chat and the calls both refresh.

export const chatKeys = {
  peers: (nodeId: string) => ['mesh-peers', nodeId] as const,
  groups: (nodeId: string) => ['mesh-groups', nodeId] as const,
  friends: ['friends'] as const,
  activeCall: (nodeId: string) => ['mesh-active-call', nodeId] as const,
  peerMessages: (nodeId: string, peerId: string) => ['mesh-messages', nodeId, peerId] as const,
  groupMessages: (nodeId: string, groupId: string) => ['mesh-group-messages', nodeId, groupId] as const,
};
