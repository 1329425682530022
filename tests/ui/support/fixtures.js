// Agent status records as get_agent_status replies them.
export function status(over = {}) {
  return {
    kivId: '482913607',
    connectionState: 'online',
    hostname: 'reception-pc',
    osVersion: 'linux (x86_64)',
    isElevated: false,
    monitors: [
      { index: 0, id: 'DP-1', name: 'DP-1', width: 2560, height: 1440, x: 0, y: 0, dpiScale: 1, isPrimary: true },
      { index: 1, id: 'HDMI-1', name: 'HDMI-1', width: 1920, height: 1080, x: 2560, y: 0, dpiScale: 1, isPrimary: false },
    ],
    backendUrl: 'https://support.tadel.example',
    lastError: null,
    activeSession: null,
    pendingRequest: null,
    pendingFiles: [],
    ...over,
  };
}

export function request(over = {}) {
  return {
    sessionId: 'sess-1',
    agentName: 'Maria Lindqvist',
    agentEmail: 'maria.lindqvist@tadel.example',
    organizationName: 'Tadel Support',
    reason: 'Printer driver reinstall requested by phone',
    expiresAt: new Date(Date.now() + 4 * 60_000).toISOString(),
    requestClipboard: true,
    requestFileTransfer: true,
    ...over,
  };
}

export function session(over = {}) {
  return {
    sessionId: 'sess-1',
    agentName: 'Maria Lindqvist',
    agentEmail: 'maria.lindqvist@tadel.example',
    organizationName: 'Tadel Support',
    clipboardEnabled: true,
    fileTransferEnabled: true,
    fps: 30,
    bitrateKbps: 2450,
    uacActive: false,
    viewerConnected: true,
    ...over,
  };
}
