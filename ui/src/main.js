import './style.css';
import { startStatusScreen } from './status.js';

const label = window.__KIV_INTERNALS__ ? window.__KIV_INTERNALS__.label : 'main';
if (label.startsWith('session-')) document.body.classList.add('session-window');

startStatusScreen(document.getElementById('root'));
