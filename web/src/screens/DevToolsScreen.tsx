import { CanvasHead } from '../components/CanvasHead';

// Placeholder: the screen's own module replaces this.
export function DevToolsScreen() {
  return (
    <>
      <CanvasHead title="Kestrovan · Dev Tools" />
      <div className="canvas-body" />
    </>
  );
}
