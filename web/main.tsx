import { StrictMode, useSyncExternalStore, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import App from './app/App';
import { coreReachable, onCoreReachability } from './api/reachability';
import { CoreReachable } from './ui/CoreStatus';
import { pqcCrypto } from './crypto/pqcCrypto';
import { lazyCryptoPool, startCryptoPool } from './crypto/cryptoPool';
// Inlined into the page's one script bundle (the shell packages one script and hashes it).
import CryptoWorker from './crypto/cryptoWorker?worker&inline';
import './styles.css';

const queryClient = new QueryClient();
// The chat's decryption passes run on crypto workers where the web view gives them; they start
// with a signed-in session (see App), not with the page.
pqcCrypto.useWorkers(lazyCryptoPool(() => startCryptoPool(() => new CryptoWorker())));

/** Hands the request layer's reachability of the core to the screens that show it. */
function WithReachability({ children }: { children: ReactNode }) {
  const reachable = useSyncExternalStore(onCoreReachability, coreReachable);
  return <CoreReachable.Provider value={reachable}>{children}</CoreReachable.Provider>;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <WithReachability>
        <App />
      </WithReachability>
    </QueryClientProvider>
  </StrictMode>,
);
