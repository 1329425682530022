// One PDF conversion through the bridge, as the PDF tools make it: the document goes out as Base64 in the JSON
// arguments and the PDF comes back as a JSON string. Reports the time of the call, the bytes both ways and the
// memory of the host and of this page around it.
import { invoke } from '/shell/index.js';

const params = new URLSearchParams(location.search);
const report = (value) => invoke('test_report', { name: 'pdf', value });

async function main() {
  try {
    const command = params.get('command');
    const data = await invoke('test_read_file', { path: params.get('file') });
    const args = command === 'ghostscript_pdf' ? { data, mode: params.get('mode') } : { name: params.get('name'), data };
    const before = await invoke('test_memory', { reset: true });
    const start = performance.now();
    const pdf = await invoke(command, args);
    const seconds = (performance.now() - start) / 1000;
    const after = await invoke('test_memory', { reset: false });
    // The bridge alone: the same arguments there and back through a command that only echoes them.
    const echoStart = performance.now();
    await invoke('echo_json', args);
    const echoSeconds = (performance.now() - echoStart) / 1000;
    await report({
      seconds,
      echoSeconds,
      before,
      after,
      requestBytes: JSON.stringify(args).length,
      replyBytes: JSON.stringify(pdf).length,
      isPdf: atob(pdf.slice(0, 8)).startsWith('%PDF'),
    });
  } catch (e) {
    await report({ failed: String(e && e.message ? e.message : e) });
  }
  await invoke('test_done');
}
main();
