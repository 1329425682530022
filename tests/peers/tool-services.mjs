// Stand-ins for the speed-test and translation services, on ports the test chooses (loopback unless --host):
//   node tool-services.mjs [--host H] --port P --control-port C [--proxy-port X] [--tls-cert F --tls-key F]
// The service port serves "/__down?bytes=N" and "/__up" (speed test) and "/get" (translation). The control port
// (plain HTTP) lets the test read what arrived (POST /state) and steer the replies (POST /config).
// The proxy port is an HTTP proxy that tunnels every CONNECT to the service port, so that a program built for the
// real services' names reaches the stand-ins (with a certificate for those names).
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import net from 'node:net';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port'));
const controlPort = Number(opt('control-port'));
const proxyPort = Number(opt('proxy-port', '0'));
const tlsCert = opt('tls-cert');
const tls = tlsCert ? { cert: readFileSync(tlsCert), key: readFileSync(opt('tls-key')) } : null;

const state = {
  requestLines: [],   // "/get" requests: "METHOD target" as received
  pings: 0,           // "/__down?bytes=0"
  downloads: 0,       // other "/__down" requests
  downBytes: 0,       // body bytes written by "/__down"
  uploads: 0,         // "/__up" requests whose body arrived whole
  upBytes: 0,
  userAgents: [],     // distinct user agents seen
  tunnels: [],        // "host:port" of each CONNECT through the proxy port
};

const config = {
  speed: {
    status: 200,
    headers: [],           // [name, value] pairs (or an object) on every "/__down" reply; a value is sent as Latin-1 bytes
    pingDelayMs: 0,        // before the head of a ping reply
    downBytesPerSec: 0,    // per reply; 0: as fast as the socket takes it
    downMode: 'ok',        // 'ok', 'stall' (head, then no body byte ever)
    upBytesPerSec: 0,      // per request: the reply waits until the body took this long
    upMode: 'ok',          // 'ok', 'fail' (the connection is dropped without a reply)
  },
  translate: { status: 200, body: '{"responseData":{"translatedText":"x"},"responseStatus":200}', stall: false },
};

const ZERO = Buffer.alloc(64 * 1024);

function seen(req) {
  const ua = req.headers['user-agent'] || '';
  if (!state.userAgents.includes(ua)) state.userAgents.push(ua);
}

function download(req, res, bytes) {
  const c = config.speed;
  const head = () => {
    res.statusCode = c.status;
    const list = Array.isArray(c.headers) ? c.headers : Object.entries(c.headers);
    for (const [name, value] of list) res.setHeader(name, Buffer.from(value, 'utf8').toString('latin1'));
    res.setHeader('content-length', String(bytes));
    res.flushHeaders();
  };
  if (bytes === 0) {
    state.pings++;
    setTimeout(() => {
      head();
      res.end();
    }, c.pingDelayMs);
    return;
  }
  state.downloads++;
  head();
  if (c.downMode === 'stall') return;
  let left = bytes;
  let closed = false;
  res.on('close', () => (closed = true));
  if (c.downBytesPerSec > 0) {
    const stepMs = 20;
    const per = Math.max(1, Math.floor((c.downBytesPerSec * stepMs) / 1000));
    const timer = setInterval(() => {
      if (closed || left <= 0) {
        clearInterval(timer);
        if (!closed) res.end();
        return;
      }
      const n = Math.min(per, left);
      left -= n;
      state.downBytes += n;
      res.write(n === ZERO.length ? ZERO : Buffer.alloc(n));
    }, stepMs);
    return;
  }
  const pump = () => {
    while (!closed && left > 0) {
      const n = Math.min(ZERO.length, left);
      left -= n;
      state.downBytes += n;
      if (!res.write(n === ZERO.length ? ZERO : ZERO.subarray(0, n))) return res.once('drain', pump);
    }
    if (!closed) res.end();
  };
  pump();
}

function upload(req, res) {
  const c = config.speed;
  if (c.upMode === 'fail') {
    req.socket.destroy();
    return;
  }
  const start = Date.now();
  let n = 0;
  req.on('data', (d) => (n += d.length));
  req.on('end', () => {
    state.uploads++;
    state.upBytes += n;
    const wait = c.upBytesPerSec > 0 ? Math.max(0, (n * 1000) / c.upBytesPerSec - (Date.now() - start)) : 0;
    setTimeout(() => {
      res.writeHead(c.status, { 'content-type': 'text/plain' });
      res.end('ok');
    }, wait);
  });
}

function translate(req, res) {
  state.requestLines.push(`${req.method} ${req.url}`);
  const t = config.translate;
  res.writeHead(t.status, { 'content-type': 'application/json' });
  if (t.stall) {
    res.write(t.body.slice(0, 5));
    return;
  }
  res.end(t.body);
}

function onApi(req, res) {
  seen(req);
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/__down') return download(req, res, Number(url.searchParams.get('bytes') || '0'));
  if (url.pathname === '/__up') return upload(req, res);
  if (url.pathname === '/get') return translate(req, res);
  res.writeHead(404);
  res.end();
}

function onControl(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString() || '{}') : {};
    if (req.url === '/config') {
      for (const k of Object.keys(body)) Object.assign(config[k], body[k]);
    } else if (req.url === '/reset') {
      for (const k of Object.keys(state)) state[k] = Array.isArray(state[k]) ? [] : 0;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(state));
  });
}

const server = tls ? https.createServer(tls, onApi) : http.createServer(onApi);
server.keepAliveTimeout = 30000;
const control = http.createServer(onControl);
const proxy = http.createServer((req, res) => {
  res.writeHead(405);
  res.end();
});
proxy.on('connect', (req, client, head) => {
  state.tunnels.push(req.url);
  const upstream = net.connect(port, host, () => {
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  const end = () => {
    client.destroy();
    upstream.destroy();
  };
  client.on('error', end);
  upstream.on('error', end);
  client.on('close', end);
  upstream.on('close', end);
});

const listen = (srv, p) => new Promise((resolve) => srv.listen(p, host, resolve));
await listen(server, port);
await listen(control, controlPort);
if (proxyPort) await listen(proxy, proxyPort);
process.stdout.write(`READY ${port} ${controlPort}\n`);
