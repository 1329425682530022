// The UI's envelope module driven from the command line, for the interop test of the C++ envelope:
//   node envelope-cli.mjs <jobs.json>
// Jobs: {op:"open", sessionId, token, messages:[[label, envelope]...]} opens the messages in order on one fresh
// viewer envelope and gives [{text}|{drop}]; {op:"seal", sessionId, token, messages:[[label, text]...]} seals them
// in order and gives the envelopes; {op:"sealFixed", sessionId, token, label, counter, ivHex, text} seals one
// message with a given counter and IV. Prints one JSON list of results.
import { readFileSync } from 'node:fs';
import { ViewerEnvelope, VIEWER_TO_HOST, deriveChannelKeyBytes, sealWith } from '../../../ui/src/protocol/envelope.js';

const { subtle } = globalThis.crypto;

async function run(job) {
  if (job.op === 'open') {
    const env = await ViewerEnvelope.create(job.sessionId, job.token);
    const out = [];
    for (const [label, envelope] of job.messages) {
      let reason = null;
      const text = await env.open(label, envelope, (r) => { reason = r; });
      out.push(text === null ? { drop: reason } : { text });
    }
    return out;
  }
  if (job.op === 'seal') {
    const env = await ViewerEnvelope.create(job.sessionId, job.token);
    const out = [];
    // Started together on purpose: the per-label queue must still put them on the wire in counter order.
    await Promise.all(job.messages.map(([label, text]) => env.sealAndSend(label, text, (e) => { out.push([label, e]); })));
    return out;
  }
  if (job.op === 'sealFixed') {
    const bytes = await deriveChannelKeyBytes(job.sessionId, job.token, VIEWER_TO_HOST);
    const pair = {
      aes: await subtle.importKey('raw', bytes.slice(0, 32), 'AES-CTR', false, ['encrypt']),
      mac: await subtle.importKey('raw', bytes.slice(32), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']),
    };
    return sealWith(pair, job.label, BigInt(job.counter), new Uint8Array(Buffer.from(job.ivHex, 'hex')), job.text);
  }
  throw new Error('unknown op ' + job.op);
}

const jobs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = [];
for (const j of jobs) results.push(await run(j));
process.stdout.write(JSON.stringify(results));
