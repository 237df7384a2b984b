import { useEffect, useId, useRef, type ReactNode } from "react";
import { useI18n } from "../services/i18n";

export interface DialogProps {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  dismissible?: boolean;
  className?: string;
}

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

function enabled_controls(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute("aria-hidden") !== "true",
  );
}

export function Dialog({ open, title, onClose, children, footer, dismissible = true, className }: DialogProps) {
  const { t } = useI18n();
  const panel = useRef<HTMLDivElement>(null);
  const close_button = useRef<HTMLButtonElement>(null);
  const title_id = useId();
  const dismissible_ref = useRef(dismissible);
  dismissible_ref.current = dismissible;
  const on_close = useRef(onClose);
  on_close.current = onClose;

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement as HTMLElement | null;
    close_button.current?.focus();
    const on_key = (event: KeyboardEvent) => {
      const root = panel.current;
      if (!root) return;
      if (event.key === "Escape") {
        event.stopPropagation();
        if (dismissible_ref.current) on_close.current();
        return;
      }
      if (event.key !== "Tab") return;
      const controls = enabled_controls(root);
      const first = controls[0];
      const last = controls[controls.length - 1];
      if (!first || !last) return;
      const active = document.activeElement;
      if (event.shiftKey && (active === first || !root.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !root.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", on_key, true);
    return () => {
      document.removeEventListener("keydown", on_key, true);
      if (before && document.contains(before)) before.focus();
    };
  }, [open]);

  if (!open) return null;
  return (
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && dismissible) onClose();
      }}
    >
      <div ref={panel} className={`dialog ${className ?? ""}`} role="dialog" aria-modal="true" aria-labelledby={title_id}>
        <header className="dialog__head">
          <h2 id={title_id} className="dialog__title">{title}</h2>
          <button
            ref={close_button}
            type="button"
            className="icon-btn dialog__close"
            aria-label={t("common.cancel")}
            title={t("common.cancel")}
            disabled={!dismissible}
            onClick={onClose}
          >
            ×
          </button>
        </header>
        <div className="dialog__body">{children}</div>
        {footer && <footer className="dialog__foot">{footer}</footer>}
      </div>
    </div>
  );
}
