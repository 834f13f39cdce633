// The stylesheet's custom properties that a component sets inline.
import 'react';

declare module 'react' {
  interface CSSProperties {
    /** The progress bar's filled share, 0 to 100. */
    '--fill'?: number;
  }
}
