// The customer's side of calls: the technician's signals from the control channel drive the prompt; ours go
// back through the agent, which seals them on the control channel.
import { useEffect } from 'react';
import { Card } from '../components/ui.jsx';
import { onCallSignal, sendCall } from '../state/callSignals.js';
import { CallPanel, useCall } from './CallPanel.jsx';

export function SessionCall({ onIncoming }) {
  const { call, snap } = useCall({ sendSignal: (m) => sendCall(m) });
  useEffect(() => onCallSignal((m) => call.onSignal(m)), [call]);
  const incoming = snap && snap.phase === 'incoming';
  useEffect(() => {
    if (incoming && onIncoming) onIncoming();
  }, [incoming, onIncoming]);
  if (!snap || snap.phase === 'idle') return null;
  return (
    <Card className="p-6" aria-labelledby="call-title">
      <h2 id="call-title" className="mb-4 text-base font-semibold">Call with the technician</h2>
      <CallPanel call={call} snap={snap} />
    </Card>
  );
}
