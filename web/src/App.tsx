import { AppShell } from './components/AppShell';

/** The page's root component. */
export function App() {
  return <AppShell />;
}
