// A messaging host for the tests: it speaks the bridge's line protocol and reports what it receives as
// pushes. It reads with Node's readline, which also ends a line at a lone "\r". KIV_TEST_WA_MODE=ignore-shutdown makes it stay after the shutdown line and the end of its input;
// KIV_TEST_WA_RECORD names a file to which it appends every line it receives, "bye" when it ends on the
// shutdown line and "input closed" at the end of its input.
import { appendFileSync, readdirSync, readlinkSync } from 'node:fs';
import { createInterface } from 'node:readline';

const mode = process.env.KIV_TEST_WA_MODE || '';
const record = process.env.KIV_TEST_WA_RECORD || '';
const stubborn = mode.includes('ignore-shutdown');
// Should the agent stop reading, the host says so on its error output.
process.stdout.on('error', (e) => process.stderr.write('stdout closed: ' + e.code + '\n'));
const push = (v) => process.stdout.write('\x1eWAP ' + JSON.stringify(v) + '\n');

let first = true;
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  if (record) appendFileSync(record, line + '\n');
  if (first) {
    first = false;
    const fds = readdirSync('/proc/self/fd').map((fd) => { try { return readlinkSync('/proc/self/fd/' + fd); } catch { return ''; } });
    push({ init: line, pid: process.pid, cwd: process.cwd(), argv: process.argv.slice(1), fds });
    return;
  }
  let msg = null;
  try { msg = JSON.parse(line); } catch { /* not JSON: echoed below */ }
  const method = msg && typeof msg === 'object' ? msg.method : undefined;
  if (method === 'shutdown') {
    if (stubborn) return;
    if (record) appendFileSync(record, 'bye\n');
    process.exit(0);
  }
  if (method === 'test.stdout') return void process.stdout.write(Buffer.from(msg.base64, 'base64'));
  if (method === 'test.stderr') return void process.stderr.write(msg.text);
  if (method === 'test.exit') process.exit(msg.code);
  // Stops reading its input but stays (a paused input alone would let the process end).
  if (method === 'test.pause') return void (rl.pause(), setInterval(() => {}, 1000));
  // The method as this host's own parser reads it, so tests can tell what a line meant to it.
  push(typeof method === 'string' ? { got: line, method } : { got: line });
});
rl.on('close', () => {
  if (record) appendFileSync(record, 'input closed\n');
  if (stubborn) setInterval(() => {}, 1000);
  else process.exit(0);
});
