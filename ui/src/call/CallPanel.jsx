// The call's controls on either side: ringing (a voice or a video call), the incoming-call prompt (which says
// whether the caller asks for video), the far end's picture, this side's own picture while it is sent, what is
// really sent (microphone and camera: on, off, or unavailable and why) and the microphone, camera and hang-up
// buttons. Everything from the far end is shown as text or pixels only.
import { useEffect, useRef, useState } from 'react';
import { Mic, MicOff, Phone, PhoneIncoming, PhoneOff, Video, VideoOff, Volume2, VolumeX } from 'lucide-react';
import { createFrameDrawer } from '../viewer/frames.js';
import { Button, Notice, cx } from '../components/ui.jsx';
import { CallController } from './callController.js';

const PHASE_TEXT = {
  calling: 'Calling…',
  incoming: 'Incoming call',
  connecting: 'Connecting the call…',
  active: 'In a call',
};
const ENDED_TEXT = {
  declined: 'The call was declined',
  'hung-up': 'Call ended',
  'remote-ended': 'The other side hung up',
  failed: 'The call was lost',
};

/** A call controller for the component's life, with its snapshot. */
export function useCall(options) {
  const [snap, setSnap] = useState(null);
  const ref = useRef(null);
  const closing = useRef(null);
  if (!ref.current && options) ref.current = new CallController({ ...options, onChange: (s) => setSnap(s) });
  // The call ends when the component goes, but not when it is only unmounted and mounted again at once (React's
  // strict mode does that to check effects, right after signals that waited for the screen have rung).
  useEffect(() => {
    clearTimeout(closing.current);
    return () => {
      closing.current = setTimeout(() => ref.current?.close(), 0);
    };
  }, []);
  return { call: ref.current, snap: snap || ref.current?.state || null };
}

function RemoteVideo({ call }) {
  const canvasRef = useRef(null);
  const [size, setSize] = useState(null);
  useEffect(() => {
    const d = createFrameDrawer(canvasRef.current);
    call.setVideoSink((f) => {
      d.draw(f);
      setSize((s) => (s && s.w === f.width && s.h === f.height ? s : { w: f.width, h: f.height }));
    });
    return () => call.setVideoSink(null);
  }, [call]);
  return (
    <canvas ref={canvasRef} id="call-remote-video" aria-label="The other side's camera"
      data-width={size ? size.w : 0} data-height={size ? size.h : 0}
      className="aspect-video w-full rounded-lg bg-black object-contain" />
  );
}

// The meter counts as sound from this level up (about -54 dBFS): below it is the far end's silence or hiss.
const HEARD = 0.1;

// What the far end's microphone sends, as the user sees it: a level bar and whether any sound arrives.
function RemoteSound({ call }) {
  const [level, setLevel] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setLevel(call.remoteLevel()), 100);
    return () => clearInterval(t);
  }, [call]);
  const pct = Math.round(level * 100);
  const heard = level >= HEARD;
  return (
    <div className="flex items-center gap-2 text-xs" id="call-remote-sound" data-heard={heard}>
      {heard ? <Volume2 aria-hidden="true" className="size-4 shrink-0" /> : <VolumeX aria-hidden="true" className="size-4 shrink-0 opacity-70" />}
      <span className="w-28 shrink-0 whitespace-nowrap">{heard ? 'Receiving sound' : 'No sound'}</span>
      <div className="h-2 flex-1 overflow-hidden rounded-full bg-black/10 dark:bg-white/15" role="meter" aria-label="Sound from the other side"
        aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
        <div className="h-full rounded-full bg-ok dark:bg-[#3dd68c]" style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

// This side's camera picture while it is sent, small, so the user sees what the far end sees: the very pictures
// sent, drawn by the capture itself.
function SelfView({ call, snap }) {
  const ref = useRef(null);
  const canvas = snap.camera === 'on' ? call.localVideo() : null;
  useEffect(() => {
    const box = ref.current;
    if (!box || !canvas) return undefined;
    canvas.className = 'block h-auto w-full';
    box.appendChild(canvas);
    return () => {
      if (canvas.parentNode === box) box.removeChild(canvas);
    };
  }, [canvas]);
  if (!canvas) return null;
  return (
    <div ref={ref} id="call-self-view" role="img" aria-label="Your camera, as the other side sees it"
      className="absolute bottom-2 right-2 w-1/4 min-w-16 overflow-hidden rounded-md border border-white/70 bg-black shadow" />
  );
}

const MIC_TEXT = { off: 'off', starting: 'starting…', on: 'on', muted: 'muted', unavailable: 'unavailable' };
const CAMERA_TEXT = { off: 'off', starting: 'starting…', on: 'on', unavailable: 'unavailable' };

// What this side really sends: each device on, off, or unavailable with the reason.
function Sending({ snap }) {
  const row = (id, Icon, name, state, text, problem) => (
    <div className="flex items-start gap-2" id={id} data-state={state}>
      <Icon aria-hidden="true" className={cx('mt-0.5 size-4 shrink-0', state !== 'on' && 'opacity-70')} />
      <span>
        {name}: <span className={cx(state === 'on' ? 'font-semibold' : '', state === 'unavailable' && 'text-err dark:text-[#f59aa2]')}>{text}</span>
        {problem ? <span data-field="problem"> ({problem})</span> : null}
      </span>
    </div>
  );
  const micOn = snap.mic === 'on';
  const camOn = snap.camera === 'on';
  return (
    <div className="flex flex-col gap-1 text-xs" id="call-sending" aria-label="What you send">
      {row('call-send-mic', micOn ? Mic : MicOff, 'Your microphone', snap.mic, MIC_TEXT[snap.mic] || snap.mic, snap.mic === 'unavailable' ? snap.micProblem : null)}
      {row('call-send-camera', camOn ? Video : VideoOff, 'Your camera', snap.camera, CAMERA_TEXT[snap.camera] || snap.camera, snap.camera === 'unavailable' ? snap.cameraProblem : null)}
    </div>
  );
}

/** `canRing`: this side shows the call buttons when no call runs. */
export function CallPanel({ call, snap, canRing = false, ringDisabled = false, className }) {
  if (!call || !snap) return null;
  const { phase } = snap;
  const live = phase === 'calling' || phase === 'connecting' || phase === 'active';
  const micUsable = snap.mic === 'on' || snap.mic === 'muted';
  const camOn = snap.camera === 'on' || snap.camera === 'starting';
  return (
    <div className={cx('flex flex-col gap-2', className)} id="call-panel" data-phase={phase} data-connection={snap.connection}
      data-mic={snap.mic} data-camera={snap.camera}>
      {phase === 'incoming' && (
        <div className="flex flex-col gap-2 rounded-xl border border-brand/30 bg-brand/6 p-3" role="alertdialog" aria-labelledby="call-incoming-title"
          aria-describedby="call-incoming-kind" id="call-incoming" data-video={snap.video}>
          <div className="flex items-center gap-2 font-semibold" id="call-incoming-title">
            <PhoneIncoming aria-hidden="true" className="size-4" />The technician is calling you
          </div>
          <div className="text-xs" id="call-incoming-kind">
            {snap.video
              ? 'Video call: the technician asks to see you. Your camera stays off unless you accept with it.'
              : 'Voice call: your camera stays off.'}
          </div>
          <div className="flex flex-wrap justify-end gap-2">
            <Button size="sm" variant="secondary" id="call-decline" onClick={() => call.decline()}>
              <PhoneOff aria-hidden="true" className="size-4" />Decline
            </Button>
            {snap.video ? (
              <>
                <Button size="sm" variant="secondary" id="call-accept" onClick={() => call.accept()}>
                  <Phone aria-hidden="true" className="size-4" />Accept without camera
                </Button>
                <Button size="sm" variant="primary" id="call-accept-video" onClick={() => call.accept({ video: true })}>
                  <Video aria-hidden="true" className="size-4" />Accept with camera
                </Button>
              </>
            ) : (
              <Button size="sm" variant="primary" id="call-accept" onClick={() => call.accept()}>
                <Phone aria-hidden="true" className="size-4" />Accept
              </Button>
            )}
          </div>
        </div>
      )}
      {live && (
        <>
          <div className="text-sm font-semibold" id="call-status">{PHASE_TEXT[phase]}</div>
          <div className="relative">
            <RemoteVideo call={call} />
            <SelfView call={call} snap={snap} />
          </div>
          {phase !== 'calling' && <RemoteSound call={call} />}
          <Sending snap={snap} />
          {snap.mic === 'unavailable' && (
            <Notice id="call-no-mic">The other side cannot hear you: {snap.micProblem || 'no microphone'}.</Notice>
          )}
          <div className="flex flex-wrap gap-2">
            <Button size="sm" variant="secondary" id="call-mute" aria-pressed={snap.muted} disabled={!micUsable}
              onClick={() => call.setMuted(!snap.muted)}>
              {snap.muted || !micUsable ? <MicOff aria-hidden="true" className="size-4" /> : <Mic aria-hidden="true" className="size-4" />}
              {snap.muted ? 'Unmute' : 'Mute'}
            </Button>
            <Button size="sm" variant="secondary" id="call-camera" aria-pressed={camOn} onClick={() => call.setCameraOn(!camOn)}>
              {camOn ? <VideoOff aria-hidden="true" className="size-4" /> : <Video aria-hidden="true" className="size-4" />}
              {camOn ? 'Turn camera off' : snap.camera === 'unavailable' ? 'Try the camera again' : 'Turn camera on'}
            </Button>
            <Button size="sm" variant="danger" id="call-hang-up" onClick={() => call.hangUp()}>
              <PhoneOff aria-hidden="true" className="size-4" />Hang up
            </Button>
          </div>
        </>
      )}
      {(phase === 'idle' || phase === 'ended') && canRing && (
        <>
          <Button size="sm" variant="primary" id="call-start-video" disabled={ringDisabled} onClick={() => call.start({ video: true })}>
            <Video aria-hidden="true" className="size-4" />Video call
          </Button>
          <Button size="sm" variant="secondary" id="call-start" disabled={ringDisabled} onClick={() => call.start()}>
            <Phone aria-hidden="true" className="size-4" />Voice call
          </Button>
        </>
      )}
      {phase === 'ended' && snap.ended && <div className="text-xs opacity-80" id="call-ended">{ENDED_TEXT[snap.ended] || 'Call ended'}</div>}
      {snap.error && <Notice id="call-error">{snap.error}</Notice>}
    </div>
  );
}
