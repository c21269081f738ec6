// Every request of the page to the core, and the records it reads from the replies.
export * from './client';
export * from './auth';
export * from './enrollment';
