// The customer's screens in Chromium against a scripted native side: the state sequence of a support session,
// the consent prompt's answers and failures, offered files, failures shown verbatim, window roles, and
// screenshots of the main screens in both colour schemes.
import { join } from 'node:path';
import { ScriptedBridge, artefactDir, launch, openUi, until } from './support/harness.js';
import { request, session, status } from './support/fixtures.js';

let browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  if (browser) await browser.close();
});

/** A bridge whose get_agent_status answers `state.current`; other commands as given. */
function agent(initial, handlers = {}) {
  const state = { current: initial };
  const bridge = new ScriptedBridge({ get_agent_status: () => state.current, ...handlers });
  return { state, bridge };
}

const text = (page, sel) => page.locator(sel).innerText();
const shot = (page, name) => page.screenshot({ path: join(artefactDir(), `${name}.png`) });

test('a whole session: connecting, online, consent, starting, running, ended', async () => {
  const { state, bridge } = agent(status({ kivId: null, connectionState: 'connecting' }));
  bridge.on('respond_to_consent', () => {
    state.current = status({ connectionState: 'in_session' });
  });
  bridge.on('disconnect_session', () => {
    state.current = status();
  });
  bridge.on('take_call_signals', () => []);
  const { page, context, errors } = await openUi(browser, bridge);
  try {
    await page.getByText('Connecting to the support service…').waitFor();
    expect(await text(page, '#kiv-id')).toBe('••• ••• •••');

    state.current = status();
    await page.getByText('Ready for support').waitFor();
    expect(await text(page, '#kiv-id')).toBe('482 913 607');
    await page.getByText('reception-pc').waitFor();
    await page.getByText('https://support.tadel.example').waitFor();
    await page.getByText('DP-1 · 2560×1440').waitFor();

    state.current = status({ connectionState: 'pending_consent', pendingRequest: request() });
    const dialog = page.getByRole('alertdialog');
    await dialog.waitFor();
    for (const t of ['Maria Lindqvist', 'maria.lindqvist@tadel.example', 'Tadel Support',
      'Printer driver reinstall requested by phone', 'Share the clipboard', 'Send you files']) {
      await dialog.getByText(t, { exact: true }).waitFor();
    }
    await dialog.getByText(/Expires in \d+:\d\d/).waitFor();
    // The customer keeps file transfer but refuses the clipboard.
    await page.locator('#consent-clipboard').uncheck();
    await page.locator('#consent-allow').click();
    await until(() => bridge.callsOf('respond_to_consent').length === 1, 'the answer');
    expect(bridge.callsOf('respond_to_consent')[0]).toEqual({
      sessionId: 'sess-1', approved: true, clipboardApproved: false, fileTransferApproved: true,
    });
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Starting the support session…').waitFor();
    // Until the technician's viewer has connected the session is only starting, whatever screen shows.
    expect(await text(page, '#connection-chip')).toBe('Starting…');
    state.current = status({ connectionState: 'in_session', activeSession: session({ viewerConnected: false }) });
    await page.locator('#session-screen').waitFor();
    expect(await text(page, '#connection-chip')).toBe('Starting…');
    expect(await text(page, '#session-phase')).toBe('Waiting for the technician to connect…');

    state.current = status({ connectionState: 'in_session', activeSession: session({ clipboardEnabled: false }) });
    await page.locator('#connection-chip').getByText('In session', { exact: true }).waitFor();
    // The stream's live figures are shown on request only: shown all the time they would repaint every second.
    expect(await page.locator('#session-fps').count()).toBe(0);
    await page.locator('#stream-details-toggle').click();
    expect(await text(page, '#session-fps')).toBe('30 fps');
    expect(await text(page, '#session-bitrate')).toBe('2.5 Mbit/s');
    expect(await page.locator('#clipboard-switch').getAttribute('aria-checked')).toBe('false');
    expect(await text(page, '#file-transfer-flag')).toBe('Allowed');
    // The call-signal poll runs while the session does.
    await until(() => bridge.callsOf('take_call_signals').length > 0, 'call-signal polling');

    await page.locator('#end-session').click();
    await until(() => bridge.callsOf('disconnect_session').length === 1, 'the end of the session');
    expect(bridge.callsOf('disconnect_session')[0]).toEqual({});
    await page.getByText('Ready for support').waitFor();
    const polls = bridge.callsOf('take_call_signals').length;
    await new Promise((r) => setTimeout(r, 600));
    expect(bridge.callsOf('take_call_signals').length).toBeLessThanOrEqual(polls + 1);
    expect(errors).toEqual([]);
  } finally {
    await context.close();
  }
});

test('a declined request sends the answer with the pending id and the user’s choices', async () => {
  const { state, bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: request({ requestFileTransfer: false }) }));
  bridge.on('respond_to_consent', () => {
    state.current = status();
  });
  for (const op of ['unminimize', 'show', 'set_focus']) bridge.on(`plugin:window|${op}`, () => null);
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.getByRole('alertdialog').waitFor();
    // The request brings the window forward.
    await until(() => bridge.callsOf('plugin:window|set_focus').length === 1, 'the focus');
    expect(bridge.callsOf('plugin:window|unminimize')).toEqual([{ label: 'main' }]);
    expect(await page.locator('#consent-files').count()).toBe(0);
    // Decline has the focus first; the keyboard answers.
    await until(() => page.evaluate(() => document.activeElement && document.activeElement.id === 'consent-decline'), 'focus');
    await page.keyboard.press('Enter');
    await until(() => bridge.callsOf('respond_to_consent').length === 1, 'the answer');
    expect(bridge.callsOf('respond_to_consent')[0]).toEqual({
      sessionId: 'sess-1', approved: false, clipboardApproved: true, fileTransferApproved: false,
    });
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
  } finally {
    await context.close();
  }
});

test('"Session ID mismatch" keeps the prompt with the new request; answering uses the new id', async () => {
  const { state, bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: request() }));
  let first = true;
  bridge.on('respond_to_consent', () => {
    if (first) {
      first = false;
      state.current = status({ connectionState: 'pending_consent',
        pendingRequest: request({ sessionId: 'sess-2', agentName: 'Jonas Berg', requestClipboard: false }) });
      throw 'Session ID mismatch';
    }
    state.current = status({ connectionState: 'in_session' });
    return null;
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.getByRole('alertdialog').waitFor();
    await page.locator('#consent-allow').click();
    await page.locator('#consent-error').getByText('Session ID mismatch', { exact: true }).waitFor();
    await page.getByRole('alertdialog').getByText('Jonas Berg').waitFor();
    expect(await page.locator('#consent-prompt').getAttribute('data-session-id')).toBe('sess-2');
    expect(await page.locator('#consent-clipboard').count()).toBe(0);
    await page.locator('#consent-allow').click();
    await until(() => bridge.callsOf('respond_to_consent').length === 2, 'the second answer');
    expect(bridge.callsOf('respond_to_consent')).toEqual([
      { sessionId: 'sess-1', approved: true, clipboardApproved: true, fileTransferApproved: true },
      { sessionId: 'sess-2', approved: true, clipboardApproved: false, fileTransferApproved: true },
    ]);
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
  } finally {
    await context.close();
  }
});

test('the prompt disappears when the request goes away, and a late answer’s failure stays visible', async () => {
  const { state, bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: request() }));
  bridge.on('respond_to_consent', () => {
    throw 'No pending consent request';
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.getByRole('alertdialog').waitFor();
    state.current = status();
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    expect(bridge.callsOf('respond_to_consent')).toEqual([]);

    // Withdrawn between the poll and the click: the failure is shown, then the prompt goes.
    state.current = status({ connectionState: 'pending_consent', pendingRequest: request({ sessionId: 'sess-3' }) });
    await page.getByRole('alertdialog').waitFor();
    bridge.on('respond_to_consent', () => {
      state.current = status();
      throw 'No pending consent request';
    });
    await page.locator('#consent-allow').click();
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
    expect(await text(page, '#app-notice [data-notice-text]')).toBe('No pending consent request');
  } finally {
    await context.close();
  }
});

test('"Not connected to signaling server" is shown as it is', async () => {
  const { bridge } = agent(status({ connectionState: 'pending_consent', pendingRequest: request() }), {
    respond_to_consent: () => {
      throw 'Not connected to signaling server';
    },
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#consent-allow').click();
    await page.locator('#consent-error').getByText('Not connected to signaling server', { exact: true }).waitFor();
  } finally {
    await context.close();
  }
});

test('the sections are reachable by keyboard', async () => {
  const { bridge } = agent(status(), { support_messages: () => ({ messages: [] }) });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.getByText('Ready for support').waitFor();
    let id = '';
    for (let i = 0; i < 6 && id !== 'tab-chat'; i++) {
      await page.keyboard.press('Tab');
      id = await page.evaluate(() => document.activeElement && document.activeElement.id);
    }
    expect(id).toBe('tab-chat');
    await page.keyboard.press('Enter');
    await page.locator('#support-chat').waitFor();
    expect(await page.locator('#tab-chat').getAttribute('aria-current')).toBe('page');
  } finally {
    await context.close();
  }
});

test('offered files: accept and decline arguments, progress, statuses', async () => {
  const files = [
    { transferId: 'tr-1', fileName: 'driver-setup.zip', fileSizeBytes: 4_200_000, receivedBytes: 0, status: 'pending_approval' },
    { transferId: 'tr-2', fileName: 'notes.txt', fileSizeBytes: 1200, receivedBytes: 0, status: 'pending_approval' },
    { transferId: 'tr-3', fileName: 'report.pdf', fileSizeBytes: 2_000_000, receivedBytes: 500_000, status: 'transferring' },
  ];
  const { state, bridge } = agent(status({ connectionState: 'in_session', activeSession: session(), pendingFiles: files }), {
    respond_to_file_transfer: ({ transferId, accept }) => {
      state.current = {
        ...state.current,
        pendingFiles: state.current.pendingFiles.map((f) => (f.transferId === transferId
          ? { ...f, status: accept ? 'transferring' : 'rejected' } : f)),
      };
    },
    take_call_signals: () => [],
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('[data-transfer-id="tr-3"] [role=progressbar][aria-valuenow="25"]').waitFor();
    // Away from Home, the offers waiting for an answer are counted on its tab.
    bridge.on('support_messages', () => ({ messages: [] }));
    await page.locator('#tab-chat').click();
    expect(await text(page, '#home-badge')).toBe('2');
    await page.locator('#tab-home').click();
    expect(await page.locator('#home-badge').count()).toBe(0);
    await page.getByRole('button', { name: 'Accept driver-setup.zip' }).click();
    await page.getByRole('button', { name: 'Decline notes.txt' }).click();
    await until(() => bridge.callsOf('respond_to_file_transfer').length === 2, 'both answers');
    expect(bridge.callsOf('respond_to_file_transfer')).toEqual([
      { transferId: 'tr-1', accept: true },
      { transferId: 'tr-2', accept: false },
    ]);
    await page.locator('[data-transfer-id="tr-1"][data-status="transferring"]').waitFor();
    await page.locator('[data-transfer-id="tr-2"]').getByText('Declined').waitFor();
    expect(await page.getByRole('button', { name: /Accept|Decline/ }).count()).toBe(0);
  } finally {
    await context.close();
  }
});

test('failures are shown verbatim and the screen stays usable', async () => {
  const { state, bridge } = agent(status({ connectionState: 'in_session', activeSession: session() }), {
    // toggle_clipboard_sync is left unscripted: the shell answers "Command toggle_clipboard_sync not found".
    disconnect_session: () => {
      state.current = status({ connectionState: 'offline', lastError: 'Registration failed: 503 Service Unavailable' });
    },
    take_call_signals: () => [],
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#clipboard-switch').click();
    await page.getByText('Command toggle_clipboard_sync not found', { exact: true }).waitFor();
    expect(bridge.callsOf('toggle_clipboard_sync')).toEqual([{ enabled: false }]);
    expect(await page.locator('#clipboard-switch').getAttribute('aria-checked')).toBe('true');
    await page.locator('#end-session').click();
    await page.getByText('Offline', { exact: true }).first().waitFor();
    expect(await text(page, '#last-error [data-notice-text]')).toBe('Registration failed: 503 Service Unavailable');
  } finally {
    await context.close();
  }
});

test('support chat: messages, sending, the native texts, links and saving', async () => {
  let messages = [{ id: 'm1', body: 'Hello, see https://help.tadel.example/printers for the guide.', from: 'support', authorName: 'Maria' }];
  const replies = ['Write a message (up to 2000 characters).', 'Too many messages today. Please wait for a reply.', null];
  const { bridge } = agent(status(), {
    support_messages: () => ({ messages }),
    send_support_message: (args) => {
      const r = replies.shift();
      if (r) throw r;
      messages = [...messages, { id: 'm2', body: args.body, from: 'client' }];
      return { ok: true };
    },
    open_external: ({ url }) => {
      if (!url.startsWith('https:')) throw 'only https links can be opened';
    },
    save_to_downloads: ({ name }) => `/home/user/Downloads/${name}`,
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#tab-chat').click();
    await page.getByText('Hello, see').waitFor();
    await page.locator('#chat-send').click();
    await page.locator('#chat-send-error').getByText('Write a message (up to 2000 characters).', { exact: true }).waitFor();
    await page.locator('#chat-body').fill('My printer stopped working');
    await page.locator('#chat-send').click();
    await page.locator('#chat-send-error').getByText('Too many messages today. Please wait for a reply.', { exact: true }).waitFor();
    await page.locator('#chat-contact').fill('  +46 70 123 45 67 ');
    await page.locator('#chat-send').click();
    await page.locator('[data-from="me"]').getByText('My printer stopped working').waitFor();
    expect(bridge.callsOf('send_support_message')).toEqual([
      { body: '' },
      { body: 'My printer stopped working' },
      { body: 'My printer stopped working', contact: '  +46 70 123 45 67 ' },
    ]);
    expect(await page.locator('#chat-body').inputValue()).toBe('');

    await page.getByRole('link', { name: 'https://help.tadel.example/printers' }).click();
    await until(() => bridge.callsOf('open_external').length === 1, 'the link');
    expect(bridge.callsOf('open_external')[0]).toEqual({ url: 'https://help.tadel.example/printers' });
    expect(page.url()).toBe('http://kiv.test/index.html');

    await page.getByRole('button', { name: 'Save the conversation to Downloads' }).click();
    await page.getByText('Saved to /home/user/Downloads/support-chat.txt').waitFor();
    const saved = bridge.callsOf('save_to_downloads')[0];
    expect(saved.name).toBe('support-chat.txt');
    expect(Buffer.from(saved.base64, 'base64').toString('utf8')).toBe(
      'Maria: Hello, see https://help.tadel.example/printers for the guide.\nYou: My printer stopped working\n');
  } finally {
    await context.close();
  }
});

test('settings: the backend address goes to reconnect_backend; an empty one restores the default', async () => {
  const { state, bridge } = agent(status(), {
    reconnect_backend: ({ backendUrl }) => {
      if (backendUrl === 'fail') throw 'Permission denied';
      state.current = status({ kivId: null, connectionState: 'connecting', backendUrl: backendUrl || 'https://default.tadel.example' });
    },
    'plugin:app|version': () => '1.0.7',
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#tab-settings').click();
    await until(async () => (await page.locator('#backend-url').inputValue()) === 'https://support.tadel.example', 'the address');
    await page.locator('#app-version').getByText('1.0.7').waitFor();
    await page.locator('#backend-url').fill('fail');
    await page.locator('#backend-url').press('Enter');
    await page.locator('#reconnect-error').getByText('Permission denied', { exact: true }).waitFor();
    await page.locator('#backend-url').fill('https://eu.tadel.example');
    await page.locator('#reconnect-save').click();
    await page.locator('#reconnect-done').waitFor();
    await page.locator('#reconnect-default').click();
    await until(() => bridge.callsOf('reconnect_backend').length === 3, 'three reconnects');
    expect(bridge.callsOf('reconnect_backend')).toEqual([
      { backendUrl: 'fail' }, { backendUrl: 'https://eu.tadel.example' }, { backendUrl: '' },
    ]);
    await until(async () => (await page.locator('#backend-url').inputValue()) === 'https://default.tadel.example', 'the default');
    await page.locator('#tab-home').click();
    await page.getByText('Connecting to the support service…').waitFor();
  } finally {
    await context.close();
  }
});

test('page roles: the main window’s colours, and a session window in the dark session look', async () => {
  const { bridge } = agent(status({ connectionState: 'in_session', activeSession: session() }), { take_call_signals: () => [] });
  const main = await openUi(browser, bridge);
  const win = await openUi(browser, bridge, { label: 'session-sess-1', viewport: { width: 560, height: 640 } });
  try {
    await main.page.locator('#session-screen').waitFor();
    const mainStyle = await main.page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return [s.color, s.backgroundColor, document.body.className];
    });
    expect(mainStyle).toEqual(['rgb(15, 23, 42)', 'rgb(244, 246, 251)', 'bg-[#F6F8FC] text-[#0F172A]']);
    await win.page.locator('#session-screen').waitFor();
    const winStyle = await win.page.evaluate(() => {
      const s = getComputedStyle(document.body);
      return [s.backgroundColor, s.overflow, document.body.classList.contains('session-window')];
    });
    expect(winStyle).toEqual(['rgb(7, 18, 34)', 'hidden', true]);
    // Only the main window takes call signals: taking empties the native queue.
    const before = bridge.calls.length;
    await new Promise((r) => setTimeout(r, 300));
    expect(bridge.callsOf('take_call_signals').length).toBeGreaterThan(0);
    expect(before).toBeGreaterThan(0);
    await shot(win.page, 'session-window');
  } finally {
    await main.context.close();
    await win.context.close();
  }
});

test('the session window is opened with a session-* label, or brought forward', async () => {
  const windows = ['main'];
  const { bridge } = agent(status({ connectionState: 'in_session', activeSession: session() }), {
    take_call_signals: () => [],
    'plugin:window|get_all_windows': () => windows,
    'plugin:webview|create_webview_window': ({ options }) => {
      windows.push(options.label);
    },
    'plugin:window|unminimize': () => null,
    'plugin:window|show': () => null,
    'plugin:window|set_focus': () => null,
  });
  const { page, context } = await openUi(browser, bridge);
  try {
    await page.locator('#open-session-window').click();
    await until(() => bridge.callsOf('plugin:webview|create_webview_window').length === 1, 'the window');
    const opt = bridge.callsOf('plugin:webview|create_webview_window')[0].options;
    expect([opt.label, opt.url]).toEqual(['session-sess-1', 'index.html']);
    await page.locator('#open-session-window').click();
    await until(() => bridge.callsOf('plugin:window|set_focus').length === 1, 'the focus');
    expect(bridge.callsOf('plugin:window|set_focus')[0]).toEqual({ label: 'session-sess-1' });
    expect(bridge.callsOf('plugin:webview|create_webview_window').length).toBe(1);
  } finally {
    await context.close();
  }
});

describe.each(['light', 'dark'])('screens in the %s scheme', (scheme) => {
  const cases = [
    ['status', status()],
    ['status-offline', status({ kivId: null, connectionState: 'offline', lastError: 'Registration failed: connection refused' })],
    ['consent', status({ connectionState: 'pending_consent', pendingRequest: request() })],
    ['session', status({ connectionState: 'in_session', activeSession: session(), pendingFiles: [
      { transferId: 'a', fileName: 'driver-setup.zip', fileSizeBytes: 4_200_000, receivedBytes: 0, status: 'pending_approval' },
      { transferId: 'b', fileName: 'report.pdf', fileSizeBytes: 2_000_000, receivedBytes: 1_300_000, status: 'transferring' },
      { transferId: 'c', fileName: 'readme.txt', fileSizeBytes: 2048, receivedBytes: 2048, status: 'completed' },
    ] })],
  ];
  cases.push(['chat', status()], ['settings', status()]);
  test.each(cases)('%s', async (name, s) => {
    const { bridge } = agent(s, {
      take_call_signals: () => [],
      support_messages: () => ({ messages: [
        { id: 1, body: 'Hello, my printer shows an error since this morning.', from: 'client', createdAt: '2026-12-21T09:12:00Z' },
        { id: 2, body: 'Thanks! Please keep Kiv Connect open, Maria will connect in a minute.', from: 'support', authorName: 'Tadel Support', createdAt: '2026-12-21T09:14:00Z' },
      ] }),
      'plugin:app|version': () => '1.0.7',
    });
    for (const viewport of [{ width: 1000, height: 700 }, { width: 720, height: 560 }, { width: 1600, height: 1000 }]) {
      const { page, context } = await openUi(browser, bridge, { colorScheme: scheme, viewport });
      try {
        if (name === 'chat' || name === 'settings') await page.locator(`#tab-${name}`).click();
        const ready = { status: '#agent-state-title', 'status-offline': '#last-error', consent: '#consent-prompt',
          session: '#session-screen', chat: '[data-from="support"]', settings: '#app-version:has-text("1.0.7")' }[name];
        await page.locator(ready).waitFor();
        await page.evaluate(() => document.fonts.ready);
        // Nothing sticks out sideways at any size.
        expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
        await shot(page, `${name}-${scheme}-${viewport.width}x${viewport.height}`);
      } finally {
        await context.close();
      }
    }
  });
});
