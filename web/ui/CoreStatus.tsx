// What the screens show of the core's reachability: a notice above the centred cards (sign-in,
// enrolment, lock screen) and the node's status mark in the shell, which turns from green to
// amber while the core cannot be reached. Whether it can is handed in from above (the page's
// root follows the request layer's reachability and provides it), so that these pieces know no
// requests; without a provider the core counts as reachable.

import { createContext, useContext } from 'react';
import { WifiOff } from 'lucide-react';
import type { UiTexts } from '../i18n';

/** Whether the core can be reached, as the page's root provides it. */
export const CoreReachable = createContext(true);

export function useCoreReachable(): boolean {
  return useContext(CoreReachable);
}

/** The notice of a core that cannot be reached; nothing while it can. */
export function CoreUnreachableNotice({ texts }: { texts: Pick<UiTexts, 'coreUnreachable'> }) {
  const reachable = useCoreReachable();
  if (reachable) return null;
  return (
    <div
      role="status"
      data-testid="core-unreachable"
      className="mb-4 flex items-center gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 px-3 py-2 text-sm text-amber-200"
    >
      <WifiOff className="h-4 w-4 shrink-0" aria-hidden />
      <span>{texts.coreUnreachable}</span>
    </div>
  );
}

/** The node's mark under the product name: green while the core answers, amber with a word when not. */
export function NodeStatusMark({ nodeName, texts }: { nodeName: string; texts: Pick<UiTexts, 'coreOffline'> }) {
  const reachable = useCoreReachable();
  return (
    <div className={reachable ? 'truncate text-xs text-emerald-400' : 'truncate text-xs text-amber-400'} data-testid="sidebar-node" data-online={reachable}>
      ● {nodeName}
      {!reachable && <span className="block truncate text-amber-300/90">{texts.coreOffline}</span>}
    </div>
  );
}

/** The home header's endpoint marks: green while the core answers, amber while it cannot be reached. */
export function useEndpointTone(): { online: boolean; icon: string; line: string; box: string } {
  return useCoreReachable()
    ? { online: true, icon: 'text-emerald-400', line: 'text-emerald-400/90', box: 'border-emerald-500/30 bg-emerald-500/10' }
    : { online: false, icon: 'text-amber-400', line: 'text-amber-300/90', box: 'border-amber-500/30 bg-amber-500/10' };
}
