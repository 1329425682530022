// The native call peer's commands: negotiation, and raw media in and out (pushes carry their parameters in
// request headers, the body is the media itself).
import { invoke } from '../shell/index.js';

export const callCreate = (callId, options, onEvent) => invoke('call_create', { callId, options, onEvent });
export const callClose = (callId) => invoke('call_close', { callId });
export const callCreateOffer = (callId) => invoke('call_create_offer', { callId });
export const callCreateAnswer = (callId) => invoke('call_create_answer', { callId });
export const callSetRemoteDescription = (callId, description) =>
  invoke('call_set_remote_description', { callId, description });
export const callAddIceCandidate = (callId, candidate) => invoke('call_add_ice_candidate', { callId, candidate });
export const callPushAudio = (callId, bytes) => invoke('call_push_audio', bytes, { headers: { 'x-call-id': callId } });
export const callPushVideo = (callId, width, height, bytes) =>
  invoke('call_push_video', bytes, { headers: { 'x-call-id': callId, 'x-width': String(width), 'x-height': String(height) } });
export const callPullAudio = (callId) => invoke('call_pull_audio', { callId });
export const callNextVideoFrame = (callId, after) => invoke('call_next_video_frame', { callId, after });
