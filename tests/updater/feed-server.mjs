// A static HTTPS release host for the updater tests.
//   node feed-server.mjs --cert F --key F --root DIR --port-file F
// Serves the files of DIR; "/to-http/<path>" redirects to the same path over plain http and
// "/to-https/<path>" to it over https. Writes its port to the port file once it listens.
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];

const server = https.createServer({ cert: fs.readFileSync(args.cert), key: fs.readFileSync(args.key) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  const port = server.address().port;
  for (const [prefix, scheme] of [['/to-http/', 'http'], ['/to-https/', 'https']]) {
    if (url.pathname.startsWith(prefix)) {
      res.writeHead(302, { Location: `${scheme}://127.0.0.1:${port}/${url.pathname.slice(prefix.length)}` });
      return res.end();
    }
  }
  const file = path.join(args.root, path.normalize(decodeURIComponent(url.pathname)).replace(/^(\.\.[/\\])+/, ''));
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404);
      return res.end('not found');
    }
    res.writeHead(200, { 'Content-Length': data.length, 'Content-Type': 'application/octet-stream' });
    res.end(data);
  });
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(args['port-file'] + '.tmp', String(server.address().port));
  fs.renameSync(args['port-file'] + '.tmp', args['port-file']);
});
