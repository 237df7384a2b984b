import * as RadixDialog from "@radix-ui/react-dialog";
import { useRef, type FormEvent, type ReactNode } from "react";
import { useI18n } from "../services/i18n";
import { Icon } from "./Icon";

export interface DialogProps {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  /** The actions, shown at the bottom right; the primary one last. */
  footer?: ReactNode;
  /** False while the dialog's work runs: Esc, the backdrop and × do nothing then. */
  dismissible?: boolean;
  /** Makes the dialog a form: Enter in a one-line field submits it, as does a submit button of the footer. */
  onSubmit?: () => void;
  /** "wide" for the few dialogs that show a document. */
  size?: "m" | "wide";
  className?: string;
  testId?: string;
}

// What takes the focus when a dialog opens: its first field that takes typing or a choice, else
// the dialog itself (never ×).
const FIELDS = "input:not([type=hidden]):not(:disabled):not([readonly]), textarea:not(:disabled):not([readonly]), select:not(:disabled), [role=checkbox]:not(:disabled)";

export function first_field(root: HTMLElement): HTMLElement | null {
  const body = root.querySelector<HTMLElement>(".dialog__body") ?? root;
  return body.querySelector<HTMLElement>(FIELDS);
}

// The control that last had the focus. A button that turns busy loses it to the page while its
// work runs, and the dialog that work opens must still hand the focus back to that button.
let last_focused: HTMLElement | null = null;
let tracking = false;

function track_focus(): void {
  if (tracking || typeof document === "undefined") return;
  tracking = true;
  document.addEventListener("focusin", (event) => {
    if (event.target instanceof HTMLElement && event.target !== document.body) last_focused = event.target;
  });
}

function opener_of(active: Element | null): HTMLElement | null {
  if (active instanceof HTMLElement && active !== document.body) return active;
  return last_focused?.isConnected ? last_focused : null;
}

export function Dialog({ open, title, onClose, children, footer, dismissible = true, onSubmit, size = "m", className, testId }: DialogProps) {
  const { t } = useI18n();
  const panel = useRef<HTMLDivElement>(null);
  // What had the focus before the dialog opened gets it back when it closes.
  const opener = useRef<HTMLElement | null>(null);
  track_focus();
  const keep_open = (event: Event) => {
    if (!dismissible) event.preventDefault();
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit?.();
  };
  const inner = (
    <>
      <header className="dialog__head">
        <RadixDialog.Title className="dialog__title">{title}</RadixDialog.Title>
        <RadixDialog.Close asChild>
          <button type="button" className="btn btn--quiet btn--s btn--icon dialog__close" aria-label={t("common.cancel")} title={t("common.cancel")} disabled={!dismissible}>
            <Icon name="close" size={16} />
          </button>
        </RadixDialog.Close>
      </header>
      <div className="dialog__body">{children}</div>
      {footer && <footer className="dialog__foot">{footer}</footer>}
    </>
  );
  return (
    <RadixDialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && dismissible) onClose();
      }}
    >
      <RadixDialog.Portal>
        {/* Our own backdrop: Radix's overlay adds a scroll lock that writes an inline <style> element. */}
        <div className="dialog-backdrop">
          <RadixDialog.Content
            ref={panel}
            className={`dialog${size === "wide" ? " dialog--wide" : ""}${className ? ` ${className}` : ""}`}
            aria-describedby={undefined}
            data-testid={testId}
            onOpenAutoFocus={(event) => {
              event.preventDefault();
              opener.current = opener_of(document.activeElement);
              const root = panel.current;
              if (!root) return;
              (first_field(root) ?? root).focus();
            }}
            onCloseAutoFocus={(event) => {
              event.preventDefault();
              const back = opener.current;
              opener.current = null;
              if (back && back.isConnected) back.focus();
            }}
            onEscapeKeyDown={keep_open}
            onPointerDownOutside={keep_open}
            onInteractOutside={keep_open}
          >
            {onSubmit ? (
              <form className="dialog__form" onSubmit={submit} noValidate>
                {inner}
              </form>
            ) : (
              inner
            )}
          </RadixDialog.Content>
        </div>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}
