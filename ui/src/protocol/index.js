export * from './signaling.js';
export * from './kivId.js';
