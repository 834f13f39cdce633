import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { useT } from '../texts/i18n';
import { Button, type ButtonVariant } from './Button';

export interface ConfirmDialogProps {
  open: boolean;
  /** Escape, a click on the overlay and the cancel button. */
  onClose: () => void;
  title: string;
  description?: ReactNode;
  /** The confirm button shows only when both this and `onConfirm` are given. */
  confirmLabel?: string;
  /** "Cancel" (in the page's language) when absent. */
  cancelLabel?: string;
  /** Called alone: the caller closes the dialog. */
  onConfirm?: () => void;
  /** "primary" when absent. */
  confirmVariant?: ButtonVariant;
  /** Optional content under the description. */
  children?: ReactNode;
}

// The open dialogs, the last opened on top: Escape belongs to the top one
// alone (a close request can open a dialog over another one).
const openDialogs: symbol[] = [];

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function ConfirmDialog(props: ConfirmDialogProps) {
  if (!props.open) return null;
  return <OpenDialog {...props} />;
}

function OpenDialog({
  onClose,
  title,
  description,
  confirmLabel,
  cancelLabel,
  onConfirm,
  confirmVariant = 'primary',
  children,
}: ConfirmDialogProps) {
  const t = useT();
  const titleId = useId();
  const descriptionId = useId();
  const panel = useRef<HTMLDivElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const latestOnClose = useRef(onClose);
  latestOnClose.current = onClose;

  // Escape closes the top dialog wherever the focus is.
  useEffect(() => {
    const self = Symbol('dialog');
    openDialogs.push(self);
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === 'Escape' && openDialogs[openDialogs.length - 1] === self) {
        event.preventDefault();
        latestOnClose.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      openDialogs.splice(openDialogs.indexOf(self), 1);
    };
  }, []);

  // The focus moves into the dialog (onto the harmless choice) and returns where it was.
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancelButton.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);

  // Tab stays inside the dialog while it is open. A click on the panel's
  // text puts the focus on the panel itself (it takes focus, not a Tab stop),
  // from where either direction enters the dialog's own buttons.
  function trapTab(event: KeyboardEvent<HTMLDivElement>) {
    if (event.key !== 'Tab' || !panel.current) return;
    const items = [...panel.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    const first = items[0];
    const last = items[items.length - 1];
    if (!first || !last) return;
    if (document.activeElement === panel.current) {
      event.preventDefault();
      (event.shiftKey ? last : first).focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }

  const showConfirm = confirmLabel != null && confirmLabel !== '' && onConfirm != null;
  return (
    <div
      className="confirm-overlay fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4"
      data-testid="dialog-overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panel}
        role="alertdialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby={titleId}
        aria-describedby={description != null ? descriptionId : undefined}
        className="confirm-panel w-full max-w-md rounded-lg border border-[var(--border-default)] bg-[var(--bg-surface)] p-5 shadow-xl"
        onKeyDown={trapTab}
      >
        <h2 id={titleId} className="text-base font-semibold text-[var(--text-primary)]">
          {title}
        </h2>
        {description != null && (
          <div id={descriptionId} className="mt-2 text-sm text-[var(--text-secondary)]">
            {description}
          </div>
        )}
        {children != null && <div className="mt-3">{children}</div>}
        <div className="mt-5 flex justify-end gap-2">
          <Button ref={cancelButton} variant="ghost" onClick={onClose}>
            {cancelLabel ?? t('common.cancel')}
          </Button>
          {showConfirm && (
            <Button variant={confirmVariant} onClick={onConfirm}>
              {confirmLabel}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
