// Every request of the page to the core, and the records it reads from the replies.
export * from './client';
export * from './auth';
export * from './enrollment';
export * from './contacts';
export * from './documents';
export * from './docspace';
export * from './envelope';
export * from './mesh';
export * from './calls';
export * from './quorum';
