// Writes the table of what a browser's URL parser makes of each input (Node's URL class follows the same
// standard): node tests/peers/gen-urls.mjs > tests/common/urls.json
// A row holds the input and, when it parses, the parts and href; `failure: true` when it does not.
const cases = [
  // schemes and the special ones
  'https://example.com', 'HTTPS://EXAMPLE.COM/A', 'http://h', 'ws://h', 'wss://h:443', 'ftp://h:21/x', 'hTtP://h/',
  'mailto:someone@example.com', 'mailto:a b@example.com?subject=a b#x', 'tel:+49 170 000', 'data:text/plain,hello',
  'data:,a%20b', 'javascript:alert(1)', 'urn:isbn:0451450523', 'a+b-c.d:x', '1http://h', 'http//h', ':x', '',
  'no scheme', 'h ttp://h',
  // blanks, controls, tabs and line breaks
  '  https://h/x  ', '\u0000\u001f https://h/ \u0001', 'https://h/a\tb\nc\rd', 'ht\ttp://h/', 'https://h/a b',
  'https:example.com', 'https:/example.com/x', 'https:\\\\example.com\\a\\b', 'https:///h/x', 'https:////h',
  // credentials
  'https://user:pass@h/', 'https://user@h/', 'https://:pass@h/', 'https://u:p:q@h/', 'https://a@b@h/',
  'https://us er:pa ss@h/', 'https://@h/', 'https://user@/p', 'https://u;=[]^|:x@h/', 'foo://u:p@h/x',
  // hosts: domains, IDNA, percent-encoding, forbidden code points
  'https://Bücher.example/', 'https://BÜCHER.example/', 'https://xn--bcher-kva.example/', 'https://ÉCOLE.fr',
  'https://ｅｘａｍｐｌｅ.com/', 'https://münchen.de./x', 'https://%41.com/', 'https://ex%20ample.com/',
  'https://exa mple.com/', 'https://exa|mple.com/', 'https://h%25/', 'https://a..b/', 'https://h_x.example/',
  'https://exa<mple.com/', 'https://exa^mple.com/', 'https://%e4%bd%a0%e5%a5%bd.com/', 'https://你好.com/',
  // IDNA as the URL standard runs it: a NUL is refused, not cut at; ASCII punctuation, hyphens and lengths are
  // left to the later checks
  'https://xn--zca\u0000.evil/', 'http://ä\u0000.evil/', 'http:;%00%81%38%02%', 'http://xn--zca%00.evil/',
  'http://ä%00.evil/', 'http:ä)C', 'http:xn--Odh', 'http://ä_x.example/', 'http://-ä-.example/',
  'http://ab--ä.example/', 'http://ä!$&()*+,;=.example/', 'http://xn--ls8h.la/', 'http://ä.xn--/', 'http://ä..example/',
  'http://\u05d0a.example/', 'http://a\u200db.example/', 'http://ß.de/', 'http://xn--a.example/',
  'http://ä' + 'a'.repeat(70) + '.example/',
  // IPv4
  'http://1.2.3.4/', 'http://0x7f.1/', 'http://0x7f000001/', 'http://2130706433/', 'http://017700000001/',
  'http://1.2.3.999/', 'http://1.2.3.4.5/', 'http://foo.09/', 'http://foo.bar.5/', 'http://1.2.3.4./',
  'http://256.0.0.1/', 'http://1.65536/', 'http://1.2.65535/', 'http://0x/', 'http://0xg/', 'http://09/',
  'http://4294967295/', 'http://4294967296/', 'http://１.２.３.４/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:0:0:2:0:0:0:3]/', 'http://[1:2:3:4:5:6:7:8]/',
  'http://[::1.2.3.4]/', 'http://[::ffff:192.168.0.1]/', 'http://[1:2:3]/', 'http://[::1/', 'http://[FEDC:BA98::0]:8080/',
  'http://[1::2::3]/', 'http://[::1]:80/', 'foo://[::1]/p',
  // ports
  'https://h:443/', 'https://h:0443/', 'http://h:80/', 'http://h:8080/', 'https://h:80/', 'ws://h:80/', 'wss://h:443/',
  'ftp://h:21/', 'http://h:/', 'http://h:65535/', 'http://h:65536/', 'http://h:8a/', 'http://:80/', 'foo://h:99999/p',
  'foo://h:80/', 'https://h:00000000000000443/',
  // paths
  'http://h/a/b/../c/./d', 'http://h/a/%2e%2E/b/%2e/c', 'http://h/a/.%2e/b', 'http://h/a/..', 'http://h/a/.',
  'http://h/../../x', 'http://h/a b/c"d<e>f`g{h}i|j^k', 'http://h/é/ü', 'http://h/a%20b%zz', 'http://h\\a\\b',
  'http://h/a//b', 'http://h/;x', 'foo://host/a/../b', 'foo://host', 'foo://host/', 'foo:/a/./b', 'foo:/..//x',
  'foo:///x', 'foo://', 'foo:/', 'foo:', 'foo://h\\a\\b',
  // query and fragment
  "http://h/?a='b' c\"d<e>f#g", "foo://h/?a='b' c", 'http://h/?', 'http://h/#', 'http://h/?q#f', 'http://h/#f?x',
  'http://h/?é#é', 'http://h/#a b"c<d>e`f', 'http://h/?a#b#c',
  // file
  'file:///C:/x/../../y', 'file:///etc/passwd', 'file://localhost/a/b', 'file:c|/x', 'file://host/share/x',
  'file:/a', 'file:a/b', 'file://LOCALHOST/x', 'file:///', 'file://h:80/',
];
const rows = cases.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { input, failure: true };
  }
  return {
    input,
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
  };
});
process.stdout.write(JSON.stringify(rows, null, 1) + '\n');
