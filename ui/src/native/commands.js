// The native commands that the customer's screens use, with their exact argument names.
import { invoke } from '../shell/index.js';

/** The text of a failed command: the native side answers every failure with one human-readable text. */
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export const getAgentStatus = () => invoke('get_agent_status');
export const getDeviceToken = () => invoke('get_device_token');
export const reconnectBackend = (backendUrl) => invoke('reconnect_backend', { backendUrl: String(backendUrl ?? '') });

export const respondToConsent = (sessionId, approved, clipboardApproved, fileTransferApproved) =>
  invoke('respond_to_consent', {
    sessionId,
    approved: !!approved,
    clipboardApproved: !!clipboardApproved,
    fileTransferApproved: !!fileTransferApproved,
  });
export const disconnectSession = () => invoke('disconnect_session');

export const toggleClipboardSync = (enabled) => invoke('toggle_clipboard_sync', { enabled: !!enabled });
export const respondToFileTransfer = (transferId, accept) =>
  invoke('respond_to_file_transfer', { transferId, accept: !!accept });

export const sendCallSignal = (message) => invoke('send_call_signal', { message });
export const takeCallSignals = () => invoke('take_call_signals');

export const supportMessages = () => invoke('support_messages');
export function sendSupportMessage(body, contact) {
  const args = { body: String(body ?? '') };
  if (contact != null && String(contact).trim() !== '') args.contact = String(contact);
  return invoke('send_support_message', args);
}

export const openExternal = (url) => invoke('open_external', { url: String(url) });
export const openLogFolder = () => invoke('open_log_folder');
export const saveToDownloadsRaw = (name, base64) => invoke('save_to_downloads', { name, base64 });
