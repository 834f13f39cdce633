import { CableDrawing } from '../../assets/drawings';

// Lines that read the same in every language.
export const STAGE_PC = 'This PC';
export const STAGE_DEVICE = 'Device';

/** The drawing of a computer and a phone joined by a cable, on the connect view and the style page. */
export function CableStage() {
  return (
    <div className="cable-stage" aria-hidden="true">
      <CableDrawing />
      <div className="dev-pc">
        <div className="shape">
          <div className="screen" />
        </div>
        <div className="stand" />
      </div>
      <div className="dev-phone">
        <div className="shape">
          <div className="screen">
            <div className="earpiece" />
            <div className="notch-app" />
          </div>
        </div>
      </div>
      <div className="connect-stage-labels">
        <span>{STAGE_PC}</span>
        <span>{STAGE_DEVICE}</span>
      </div>
    </div>
  );
}
