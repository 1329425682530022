// A TCP port forward for tests whose programs live in network namespaces of their own:
//   node tcp-forward.mjs --listen HOST:PORT --to HOST:PORT
// Prints "READY" once listening; each connection is piped both ways to the target and closed with it.
import net from 'node:net';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= args.length) throw new Error(`--${name} HOST:PORT is required`);
  const [host, port] = args[i + 1].split(/:(?=\d+$)/);
  return { host, port: Number(port) };
};
const from = opt('listen');
const to = opt('to');

const server = net.createServer((client) => {
  const upstream = net.connect(to.port, to.host);
  client.pipe(upstream);
  upstream.pipe(client);
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', end).on('close', end);
  upstream.on('error', end).on('close', end);
});
server.listen(from.port, from.host, () => process.stdout.write('READY\n'));
process.on('SIGTERM', () => process.exit(0));
