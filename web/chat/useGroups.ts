// Chat groups: the new-group dialog, creating a group, deleting (its creator) or leaving it.

import { useCallback, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { createGroup, deleteOrLeaveGroup, type MeshGroup } from '../api/mesh';
import type { ConfirmRequest } from '../ui/ConfirmDialog';
import { errorText } from '../ui/errorText';
import type { UiTexts } from '../i18n';
import { str } from '../ui/format';
import { chatKeys } from '../api/queryKeys';
import type { ScopeNow } from '../sender/scope';
import type { ChatLists } from './useChatLists';

export const CREATE_GROUP_FAILED = 'Impossibile creare il gruppo PQC.';

/** `scope` is that of the new-group dialog: a creation answered after a wipe that ended it lands nowhere. */
export function useGroups(nodeId: string, lists: ChatLists, texts: UiTexts, askConfirm: (request: ConfirmRequest) => void, scope: ScopeNow) {
  const client = useQueryClient();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [groupName, setGroupName] = useState('');
  const [chosen, setChosen] = useState<string[]>([]);
  const [creatingGroup, setCreatingGroup] = useState(false);
  const { selectGroup, deselectGroup } = lists;

  const openNewGroup = useCallback(() => {
    setGroupName('');
    setChosen([]);
    setDialogOpen(true);
  }, []);

  /** The page's wipe: the new-group dialog closes and its name and members are emptied. */
  const closeNewGroup = useCallback(() => {
    setCreatingGroup(false);
    setDialogOpen(false);
    setGroupName('');
    setChosen([]);
  }, []);

  const toggleMember = useCallback((id: string) => {
    setChosen((now) => (now.includes(id) ? now.filter((x) => x !== id) : [...now, id]));
  }, []);

  const refetchGroups = useCallback(() => client.refetchQueries({ queryKey: chatKeys.groups(nodeId) }), [client, nodeId]);

  const submitGroup = useCallback(async () => {
    const name = groupName.trim();
    if (!name || !nodeId || chosen.length === 0 || creatingGroup) return;
    setCreatingGroup(true);
    try {
      const group = await createGroup(name, nodeId, chosen, scope());
      setGroupName('');
      setChosen([]);
      setDialogOpen(false);
      await refetchGroups();
      if (group && typeof group === 'object' && str(group.id)) selectGroup(group);
    } catch (err) {
      window.alert(errorText(err, ['detail'], CREATE_GROUP_FAILED, texts.coreUnreachable));
    } finally {
      setCreatingGroup(false);
    }
  }, [groupName, nodeId, chosen, creatingGroup, refetchGroups, selectGroup, scope, texts.coreUnreachable]);

  const askDeleteOrLeave = useCallback(
    (group: MeshGroup) => {
      if (!nodeId) return;
      const creator = str(group.creator_node_id) === nodeId;
      const label = creator ? texts.deleteGroupBtn : texts.leaveGroupBtn;
      askConfirm({
        title: label,
        message: `${creator ? texts.confirmDeleteGroup : texts.confirmLeaveGroup} (${str(group.name)})`,
        onConfirm: async (within) => {
          try {
            await deleteOrLeaveGroup(group.id, nodeId, within);
          } catch (err) {
            window.alert(errorText(err, ['detail'], 'Error', texts.coreUnreachable));
            return;
          }
          deselectGroup(group.id);
          await refetchGroups();
        },
      });
    },
    [nodeId, texts, askConfirm, deselectGroup, refetchGroups],
  );

  return {
    dialogOpen,
    setDialogOpen,
    groupName,
    setGroupName,
    chosen,
    setChosen,
    toggleMember,
    creatingGroup,
    openNewGroup,
    closeNewGroup,
    submitGroup,
    askDeleteOrLeave,
  };
}

export type Groups = ReturnType<typeof useGroups>;
