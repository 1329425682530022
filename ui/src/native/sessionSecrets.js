// The session-secret store of the native side: windows share a support session's token through it. It lives
// as long as the process; the host session's own encryption does not read it.
import { invoke } from '../shell/index.js';

export const stashSessionSecret = (sessionId, token) => invoke('stash_session_secret', { sessionId, token });
export const sessionSecret = (sessionId) => invoke('session_secret', { sessionId });
export const forgetSessionSecret = (sessionId) => invoke('forget_session_secret', { sessionId });
