// The page's envelope: per-label queues that keep counters in wire order, and opening.
import { base64DecodeStrict } from '../../ui/src/common/base64.js';
import { ViewerEnvelope, deriveChannelKeyBytes, openWith, HOST_TO_VIEWER } from '../../ui/src/protocol/envelope.js';

const counterOf = (envelope) => {
  const raw = base64DecodeStrict(envelope.slice(3));
  return new DataView(raw.buffer).getBigUint64(0);
};

test('sends of one label never overlap and carry 1, 2, 3… even when started together', async () => {
  const env = await ViewerEnvelope.create('s1', 't1');
  const wire = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const send = (label) => async (envelope) => {
    inFlight++;
    maxInFlight = Math.max(maxInFlight, inFlight);
    // Yield a few turns so that an overlapping send would show.
    for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
    wire.push([label, counterOf(envelope)]);
    inFlight--;
    return true;
  };
  const texts = Array.from({ length: 40 }, (_, i) => 'x'.repeat((i * 37) % 500));
  await Promise.all(texts.map((t) => env.sealAndSend('kiv-input', t, send('kiv-input'))));
  expect(maxInFlight).toBe(1);
  expect(wire.map((w) => w[1])).toEqual(texts.map((_, i) => BigInt(i + 1)));

  // Other labels count on their own, from 1.
  const other = [];
  await Promise.all(['kiv-control', 'kiv-clipboard', 'kiv-file'].map((l) =>
    env.sealAndSend(l, 'first', async (e) => other.push([l, counterOf(e)]))));
  expect(other.sort()).toEqual([['kiv-clipboard', 1n], ['kiv-control', 1n], ['kiv-file', 1n]]);
});

test('a failed send does not stop the queue, and its counter is not given again', async () => {
  const env = await ViewerEnvelope.create('s1', 't1');
  const seen = [];
  const a = env.sealAndSend('kiv-control', 'a', async (e) => { seen.push(counterOf(e)); throw new Error('gone'); });
  const b = env.sealAndSend('kiv-control', 'b', async (e) => { seen.push(counterOf(e)); return true; });
  await expect(a).rejects.toThrow('gone');
  await expect(b).resolves.toBe(true);
  expect(seen).toEqual([1n, 2n]);
});

test('a batch is sealed in order as one step of the queue', async () => {
  const env = await ViewerEnvelope.create('s1', 't1');
  const order = [];
  const one = env.sealAndSend('kiv-file', 'before', async (e) => order.push(counterOf(e)));
  const many = env.sealAndSendMany('kiv-file', ['c0', 'c1', 'c2'], async (list) => order.push(list.map(counterOf)));
  const after = env.sealAndSend('kiv-file', 'after', async (e) => order.push(counterOf(e)));
  await Promise.all([one, many, after]);
  expect(order).toEqual([1n, [2n, 3n, 4n], 5n]);
});

test('what the UI seals does not open with its own receiving keys (the directions differ)', async () => {
  const env = await ViewerEnvelope.create('s1', 't1');
  let sealed;
  await env.sealAndSend('kiv-control', 'hello', async (e) => { sealed = e; });
  const drops = [];
  expect(await env.open('kiv-control', sealed, (r) => drops.push(r))).toBeNull();
  expect(drops).toEqual(['bad tag']);
  expect(env.receiveCounter('kiv-control')).toBe(0n);
  const bytes = await deriveChannelKeyBytes('s1', 't1', HOST_TO_VIEWER);
  expect(bytes).toHaveLength(64);
  expect(await openWith({ aes: null, mac: null }, 'kiv-control', 'plain')).toEqual({ error: 'unencrypted' });
});
