import { PRODUCT_LOGOS } from '../assets/logos';

export interface ProductLogoProps {
  /** Which picture: the 64-pixel badge of the title bar or the 128-pixel logo of the rail. */
  size: 64 | 128;
  className?: string;
}

/** The product logo; decorative, so it has no text alternative and is hidden from assistive technology. */
export function ProductLogo({ size, className }: ProductLogoProps) {
  return <img className={className} src={PRODUCT_LOGOS[size]} alt="" aria-hidden="true" draggable={false} />;
}
