// The built bundle: the page shell in its order, the file names, the stylesheet's cascade layers and the logo.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { distDir } from './support/harness.js';

let dist;
beforeAll(async () => {
  dist = await distDir();
});

test('the page holds the shell and nothing else, in order', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const tags = [...html.matchAll(/<(!doctype html|html[^>]*|meta[^>]*|title|script[^>]*|link[^>]*|body[^>]*|div[^>]*)>/gi)].map((m) => m[1]);
  expect(tags.map((t) => t.replace(/"\/assets\/[^"]+"/, '"ASSET"'))).toEqual([
    '!doctype html',
    'html lang="en"',
    'meta charset="UTF-8" /',
    'meta name="viewport" content="width=device-width, initial-scale=1.0" /',
    'title',
    'script type="module" crossorigin src="ASSET"',
    'link rel="stylesheet" crossorigin href="ASSET"',
    'body class="bg-[#F6F8FC] text-[#0F172A]"',
    'div id="root"',
  ]);
  expect(html).toContain('<title>Kiv Connect</title>');
  expect(html).not.toMatch(/<style|<script>|style=/);
});

test('every other file lies in /assets/ as stem-hash.ext, one entry script and stylesheet', () => {
  const files = readdirSync(join(dist, 'assets'));
  // Besides scripts, styles and images the bundle carries the PDF reader's and the OCR engine's data files.
  for (const f of files) expect(f).toMatch(/^[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.(js|mjs|css|png|bcmap|pfb|ttf|wasm|gz)$/);
  expect(files.filter((f) => /^index-.*\.js$/.test(f))).toHaveLength(1);
  expect(files.filter((f) => /^index-.*\.css$/.test(f))).toHaveLength(1);
  expect(files.filter((f) => /^kiv-icon-.*\.png$/.test(f))).toHaveLength(1);
});

test('the stylesheet declares its cascade layers in order, the page rules outside them', () => {
  // The main stylesheet (a lazily loaded tool brings a stylesheet of its own).
  const name = readdirSync(join(dist, 'assets')).find((f) => /^index-.*\.css$/.test(f));
  const css = readFileSync(join(dist, 'assets', name), 'utf8');
  const order = [];
  for (const m of css.matchAll(/@layer ([a-z, ]+)[;{]/g)) {
    for (const l of m[1].split(',').map((x) => x.trim())) if (!order.includes(l)) order.push(l);
  }
  expect(order).toEqual(['properties', 'theme', 'base', 'mantine', 'components', 'utilities']);
  // The page's own rules stand at the top level, outside every layer.
  const depthAt = (i) => [...css.slice(0, i)].reduce((d, c) => d + (c === '{') - (c === '}'), 0);
  const body = css.indexOf('body{color:#0f172a;');
  const session = css.indexOf('body.session-window{color:#e7ebf2;background:#071222;overflow:hidden}');
  expect(body).toBeGreaterThan(0);
  expect(session).toBeGreaterThan(0);
  expect([depthAt(body), depthAt(session)]).toEqual([0, 0]);
  expect(css.slice(body, css.indexOf('}', body))).toContain('background:#f4f6fb');
});

test('the logo is a 512x512 8-bit RGB PNG', () => {
  const name = readdirSync(join(dist, 'assets')).find((f) => f.endsWith('.png'));
  const png = readFileSync(join(dist, 'assets', name));
  expect(png.subarray(1, 4).toString('ascii')).toBe('PNG');
  expect(png.subarray(12, 16).toString('ascii')).toBe('IHDR');
  expect([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]]).toEqual([512, 512, 8, 2]);
});
