import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useNavigationStore } from '../stores/navigationStore';

/**
 * The attribute that gives an element its tooltip. The page draws its
 * tooltips itself rather than through `title`: the web view's own tooltip is
 * a window of the desktop that knows nothing of the page, so it stays on
 * screen when its element goes away under a pointer that has not moved (a
 * click that changes the screen), and then labels whatever took its place.
 */
export const TOOLTIP_ATTRIBUTE = 'data-tooltip';

/** How long the pointer rests on an element before its tooltip shows, as the desktop's own tooltips wait. */
export const TOOLTIP_DELAY_MS = 500;

// The gap between the pointer and the tooltip, and the tooltip and the window's edges.
const POINTER_GAP = 18;
const EDGE_GAP = 4;

interface Shown {
  text: string;
  x: number;
  y: number;
}

/** The tooltip props for an element: none for an empty text. */
export function tooltip(text: string | null | undefined): { [TOOLTIP_ATTRIBUTE]?: string } {
  return text ? { [TOOLTIP_ATTRIBUTE]: text } : {};
}

/**
 * The page's one tooltip: shown for the element under a resting pointer that
 * carries `data-tooltip`, and hidden when the pointer leaves it, on any press
 * of a button or key, on scrolling, when the screen changes, and the moment
 * the element leaves the document or loses its text.
 */
export function TooltipLayer({ delayMs = TOOLTIP_DELAY_MS }: { delayMs?: number }) {
  const [shown, setShown] = useState<Shown | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let anchor: Element | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let pointer = { x: 0, y: 0 };

    const textOf = (el: Element | null) => el?.getAttribute(TOOLTIP_ATTRIBUTE) || null;
    const hide = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      anchor = null;
      setShown(null);
    };
    const onOver = (event: PointerEvent) => {
      pointer = { x: event.clientX, y: event.clientY };
      const target = event.target instanceof Element ? event.target.closest(`[${TOOLTIP_ATTRIBUTE}]`) : null;
      if (target === anchor) return;
      hide();
      if (target === null || textOf(target) === null) return;
      anchor = target;
      timer = setTimeout(() => {
        timer = null;
        const text = textOf(anchor);
        if (anchor?.isConnected && text !== null) setShown({ text, x: pointer.x, y: pointer.y });
      }, delayMs);
    };
    const onMove = (event: PointerEvent) => {
      pointer = { x: event.clientX, y: event.clientY };
    };
    const onOut = (event: PointerEvent) => {
      if (anchor === null) return;
      const to = event.relatedTarget;
      if (to instanceof Node && anchor.contains(to)) return;
      hide();
    };
    // The element itself going away, or its text: the tooltip goes with it.
    const watcher = new MutationObserver(() => {
      if (anchor === null) return;
      const text = textOf(anchor);
      if (!anchor.isConnected || text === null) hide();
      else setShown((s) => (s !== null && s.text !== text ? { ...s, text } : s));
    });
    watcher.observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: [TOOLTIP_ATTRIBUTE] });
    const stopNavigation = useNavigationStore.subscribe((state, previous) => {
      if (state.currentScreen !== previous.currentScreen) hide();
    });
    const onHidden = () => {
      if (document.hidden) hide();
    };

    document.addEventListener('pointerover', onOver, true);
    document.addEventListener('pointermove', onMove, true);
    document.addEventListener('pointerout', onOut, true);
    document.addEventListener('pointerdown', hide, true);
    document.addEventListener('keydown', hide, true);
    document.addEventListener('wheel', hide, { capture: true, passive: true });
    document.addEventListener('scroll', hide, true);
    document.addEventListener('visibilitychange', onHidden);
    window.addEventListener('blur', hide);
    return () => {
      hide();
      watcher.disconnect();
      stopNavigation();
      document.removeEventListener('pointerover', onOver, true);
      document.removeEventListener('pointermove', onMove, true);
      document.removeEventListener('pointerout', onOut, true);
      document.removeEventListener('pointerdown', hide, true);
      document.removeEventListener('keydown', hide, true);
      document.removeEventListener('wheel', hide, true);
      document.removeEventListener('scroll', hide, true);
      document.removeEventListener('visibilitychange', onHidden);
      window.removeEventListener('blur', hide);
    };
  }, [delayMs]);

  // Under the pointer, kept inside the window: above the pointer when there is no room below.
  useLayoutEffect(() => {
    const el = box.current;
    if (shown === null || el === null) return;
    const { width, height } = el.getBoundingClientRect();
    const left = Math.max(EDGE_GAP, Math.min(shown.x, window.innerWidth - width - EDGE_GAP));
    const below = shown.y + POINTER_GAP;
    const top = below + height + EDGE_GAP <= window.innerHeight ? below : Math.max(EDGE_GAP, shown.y - POINTER_GAP - height);
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  }, [shown]);

  if (shown === null) return null;
  return (
    <div ref={box} role="tooltip" className="tooltip" dir="auto" key={`${shown.x},${shown.y}`}>
      {shown.text}
    </div>
  );
}
