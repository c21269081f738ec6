// ArrayBuffer.prototype.transfer where the test runtime lacks it (Node 20): detaches the buffer
// as the web view's does, so that tests see what freeBuffer leaves behind (every view empty).

type Transfer = (this: ArrayBuffer, length?: number) => ArrayBuffer;
const proto = ArrayBuffer.prototype as unknown as { transfer?: Transfer };

/** Makes buffers detachable for the test's length; returns the undoing. */
export function detachableBuffers(): () => void {
  if (typeof proto.transfer === 'function') return () => undefined;
  proto.transfer = function (this: ArrayBuffer, length = this.byteLength) {
    const moved = structuredClone(this, { transfer: [this] });
    return length === moved.byteLength ? moved : moved.slice(0, length);
  };
  return () => {
    delete proto.transfer;
  };
}
