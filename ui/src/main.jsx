import './style.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { SessionWindow } from './SessionWindow.jsx';
import { ViewerWindow } from './ViewerWindow.jsx';
import { isSessionWindow, isViewerWindow } from './native/windows.js';

const session = isSessionWindow();
const viewer = isViewerWindow();
if (session) document.body.classList.add('session-window');

createRoot(document.getElementById('root')).render(
  <StrictMode>{viewer ? <ViewerWindow /> : session ? <SessionWindow /> : <App />}</StrictMode>,
);
