import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { StylePage } from './StylePage';

/** Shows the style page in place of the application (test builds, index.html#style-page). */
export function mountStylePage(root: HTMLElement): void {
  const params = new URLSearchParams(location.hash.slice(location.hash.indexOf('?') + 1));
  const theme = params.get('theme');
  if (theme === 'light' || theme === 'dark') document.documentElement.setAttribute('data-theme', theme);
  const dir = params.get('dir');
  if (dir === 'rtl' || dir === 'ltr') document.documentElement.setAttribute('dir', dir);
  document.title = 'Kestrovan style page';
  // As the application's body carries them: the program's own body rule must still win.
  document.body.classList.add('bg-[var(--bg-base)]', 'text-[var(--text-primary)]');
  createRoot(root).render(
    <StrictMode>
      <StylePage />
    </StrictMode>,
  );
}
