// Illustrations of the connect view that are drawings rather than boxes.

/**
 * The cable between the computer and the phone: a 480 × 200 drawing stretched over
 * the stage (class "cable" inside "cable-stage"), a dotted track and an animated
 * flow over the same curve. The stylesheet colours and animates it.
 */
export function CableDrawing({ gradientId = 'kv-cable-gradient' }: { gradientId?: string }) {
  const curve = 'M96 100C180 60 300 140 384 100';
  return (
    <svg className="cable" viewBox="0 0 480 200" preserveAspectRatio="none" aria-hidden="true" focusable="false">
      <defs>
        <linearGradient id={gradientId} x1="96" y1="0" x2="384" y2="0" gradientUnits="userSpaceOnUse">
          <stop offset="0" className="cable-edge" />
          <stop offset="0.5" className="cable-mid" />
          <stop offset="1" className="cable-edge" />
        </linearGradient>
      </defs>
      <path className="cable-track" d={curve} />
      <path className="cable-flow" d={curve} stroke={`url(#${gradientId})`} />
    </svg>
  );
}
