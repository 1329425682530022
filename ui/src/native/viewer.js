// The native viewer commands: the technician's receiving peer, its frames and its data channels.
import { invoke, recycleFrame } from '../shell/index.js';

export const viewerCreate = (viewerId, options, onEvent) => invoke('viewer_create', { viewerId, options, onEvent });
export const viewerClose = (viewerId) => invoke('viewer_close', { viewerId });
export const viewerSetRemoteDescription = (viewerId, description) =>
  invoke('viewer_set_remote_description', { viewerId, description });
export const viewerCreateAnswer = (viewerId) => invoke('viewer_create_answer', { viewerId });
export const viewerAddIceCandidate = (viewerId, candidate) => invoke('viewer_add_ice_candidate', { viewerId, candidate });
export const viewerSend = (viewerId, label, data) => invoke('viewer_send', { viewerId, label, data });
export const viewerSendMany = (viewerId, label, data) => invoke('viewer_send_many', { viewerId, label, data });
export const viewerNextFrame = (viewerId, after) => invoke('viewer_next_frame', { viewerId, after });
export const viewerRequestKeyframe = (viewerId) => invoke('viewer_request_keyframe', { viewerId });
export const viewerStats = (viewerId) => invoke('viewer_stats', { viewerId });
// A frame's buffer the page is done with: the next frame of its size is written into it.
export const viewerRecycleFrame = (buffer) => recycleFrame(buffer);
