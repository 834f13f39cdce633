import logo128 from '../assets/generated/kestrovan-icon-128.png';
import logo64 from '../assets/generated/kestrovan-icon-64.png';

export interface ProductLogoProps {
  /** Which picture: the 64-pixel badge of the title bar or the 128-pixel logo of the rail. */
  size: 64 | 128;
  className?: string;
}

/** The product logo; decorative, so it has no text alternative and is hidden from assistive technology. */
export function ProductLogo({ size, className }: ProductLogoProps) {
  return <img className={className} src={size === 64 ? logo64 : logo128} alt="" aria-hidden="true" draggable={false} />;
}
