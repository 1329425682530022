// The translation command: one short text (at most 500 characters) from one language code to another.
import { invoke } from '../shell/index.js';

export const translateText = (text, from, to) => invoke('translate_text', { text: String(text), from: String(from), to: String(to) });
