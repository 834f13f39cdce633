import { installHarnessFromWindow } from './bridge/testing/harness';
import { startPage } from './startPage';
import './styles/index.css';

// Test builds let a browser test put its stand-in for the shell in place
// before anything calls the bridge; other builds drop this call and module.
if (import.meta.env.MODE === 'test') installHarnessFromWindow();

const root = document.getElementById('root');
if (!root) throw new Error('#root missing');
// Test builds also carry the style page (index.html#style-page); production drops it.
if (import.meta.env.MODE === 'test' && location.hash.startsWith('#style-page')) {
  void import('./styles/style-page/mount').then((m) => m.mountStylePage(root));
} else {
  void startPage(root);
}
