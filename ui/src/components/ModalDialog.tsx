import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { X } from 'lucide-react';
import { focusableIn, trapIndex } from '../lib/focusTrap';

export interface ModalDialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  closeLabel: string;
  dismissible?: boolean;
  closeOnOutside?: boolean;
  showCloseButton?: boolean;
  initialFocus?: RefObject<HTMLElement | null>;
  fadeEdges?: boolean;
  className?: string;
}

// The window's modal dialog: a backdrop, a labelled panel, focus kept inside, Escape to close.
export function ModalDialog({
  open, onClose, title, description, children, footer, closeLabel, dismissible = true, closeOnOutside = true,
  showCloseButton = true, initialFocus, fadeEdges = true, className,
}: ModalDialogProps) {
  const panel = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const frame = requestAnimationFrame(() => (initialFocus?.current ?? panel.current)?.focus());
    return () => {
      cancelAnimationFrame(frame);
      document.body.style.overflow = overflow;
      previous?.focus?.();
    };
  }, [open, initialFocus]);

  if (!open) return null;

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.key === 'Escape' && dismissible) {
      e.stopPropagation();
      closeRef.current();
      return;
    }
    if (e.key !== 'Tab' || !panel.current) return;
    e.preventDefault();
    const items = focusableIn(panel.current);
    const index = trapIndex(items.length, items.indexOf(document.activeElement as HTMLElement), e.shiftKey);
    (index < 0 ? panel.current : items[index]).focus();
  };

  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && dismissible && closeOnOutside) closeRef.current();
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descriptionId : undefined}
        tabIndex={-1}
        className={`modal-panel ${className ?? ''}`}
        onKeyDown={onKeyDown}
      >
        <div className="modal-header">
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="modal-title">{title}</h2>
            {description && <p id={descriptionId} className="modal-description">{description}</p>}
          </div>
          {dismissible && showCloseButton && (
            <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} onClick={() => closeRef.current()}>
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className={`modal-body ${fadeEdges ? 'modal-body-fade' : ''}`}>{children}</div>
        {footer && <div className="modal-footer">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
