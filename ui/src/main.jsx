import './style.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.jsx';
import { SessionWindow } from './SessionWindow.jsx';
import { isSessionWindow } from './native/windows.js';

const session = isSessionWindow();
if (session) document.body.classList.add('session-window');

createRoot(document.getElementById('root')).render(
  <StrictMode>{session ? <SessionWindow /> : <App />}</StrictMode>,
);
