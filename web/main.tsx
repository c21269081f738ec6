import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import App from './app/App';
import { pqcCrypto } from './crypto/pqcCrypto';
import { startCryptoPool } from './crypto/cryptoPool';
import './styles.css';

const queryClient = new QueryClient();
// The chat's decryption passes run on crypto workers where the web view gives them.
pqcCrypto.useWorkers(startCryptoPool());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <App />
    </QueryClientProvider>
  </StrictMode>,
);
