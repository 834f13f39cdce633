export * from './testTransport';
export { resetEventHandlers } from '../events';
