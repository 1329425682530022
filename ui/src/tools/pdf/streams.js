// WebKitGTK's ReadableStream cannot be iterated with `for await` (no `values()` nor `[Symbol.asyncIterator]`,
// in the page and in workers), and the PDF reader reads text content and decompressed data that way. Supplied
// here as the Streams standard defines it; loaded before the reader in the page and first in its worker.
if (typeof ReadableStream === 'function' && typeof ReadableStream.prototype[Symbol.asyncIterator] !== 'function') {
  const values = function values({ preventCancel = false } = {}) {
    const reader = this.getReader();
    let finished = false;
    return {
      async next() {
        if (finished) return { done: true, value: undefined };
        let r;
        try {
          r = await reader.read();
        } catch (e) {
          finished = true;
          reader.releaseLock();
          throw e;
        }
        if (r.done) {
          finished = true;
          reader.releaseLock();
        }
        return r;
      },
      async return(value) {
        if (!finished) {
          finished = true;
          const cancelled = preventCancel ? null : reader.cancel(value);
          reader.releaseLock();
          if (cancelled) await cancelled;
        }
        return { done: true, value };
      },
      [Symbol.asyncIterator]() { return this; },
    };
  };
  for (const key of ['values', Symbol.asyncIterator]) {
    Object.defineProperty(ReadableStream.prototype, key, { value: values, writable: true, configurable: true });
  }
}
