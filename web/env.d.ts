/// <reference types="vite/client" />

interface ImportMetaEnv {
  // Base URL of the core; empty under the local development server, which forwards /api.
  readonly VITE_CORE_BASE_URL?: string;
}
