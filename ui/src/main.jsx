import './style.css';
import { StrictMode, Suspense, lazy } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { SessionWindow } from './SessionWindow.jsx';
import { isSessionWindow, isViewerWindow } from './native/windows.js';

const session = isSessionWindow();
const viewer = isViewerWindow();
// The viewer (with its Socket.IO client) loads only in the technician's viewer windows.
const ViewerWindow = lazy(() => import('./ViewerWindow.jsx').then((m) => ({ default: m.ViewerWindow })));
if (session) document.body.classList.add('session-window');

createRoot(document.getElementById('root')).render(
  <StrictMode>{viewer ? <Suspense fallback={null}><ViewerWindow /></Suspense> : session ? <SessionWindow /> : <App />}</StrictMode>,
);
