// A turn of the event loop between the steps of long work on the page's thread (decoding,
// copying a large file, a long list), so that timers, input and painting run meanwhile.

/** Lets the event loop run (timers, input, painting) before the next step. */
export function nextTurn(): Promise<void> {
  if (typeof MessageChannel === 'function') {
    return new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        channel.port1.close();
        resolve();
      };
      channel.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}
