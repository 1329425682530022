// The OCR engine with the bundled English data. Its worker, its compiled core (with the WebAssembly inside)
// and the language data ship in the bundle; nothing is fetched from anywhere else.
import ocrWorkerUrl from 'tesseract.js/dist/worker.min.js?url';
import ocrCoreUrl from 'tesseract.js-core/tesseract-core-simd-lstm.wasm.js?url';
import engDataUrl from '@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz?url';

/**
 * Starts an English OCR engine: { recognize(canvas) → the engine's data with blocks, terminate() }. A failure
 * of the engine (also while it loads its data, which is reported only to its error handler) fails the
 * pending call with its text.
 */
export async function startOcr() {
  const { createWorker, OEM } = await import('tesseract.js');
  // The engine fetches "<langPath>/eng.traineddata.gz"; the bundled file has a hashed name, so the path ends
  // in a fragment that the fetch drops. (Handing the data over as bytes names the language after the bytes.)
  let fail;
  const failed = new Promise((_, reject) => { fail = reject; });
  failed.catch(() => {});
  const worker = await Promise.race([failed, createWorker('eng', OEM.LSTM_ONLY, {
    workerPath: new URL(ocrWorkerUrl, location.href).href,
    corePath: new URL(ocrCoreUrl, location.href).href,
    langPath: `${new URL(engDataUrl, location.href).href}#`,
    workerBlobURL: false,
    cacheMethod: 'none',
    gzip: true,
    errorHandler: (e) => fail(new Error(`text recognition failed: ${e && e.message ? e.message : e}`)),
  })]);
  return {
    recognize: async (canvas) => (await Promise.race([failed, worker.recognize(canvas, {}, { blocks: true })])).data,
    terminate: () => worker.terminate(),
  };
}
