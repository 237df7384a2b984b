import { useEffect, useState, type ReactNode } from "react";
import { useI18n } from "../services/i18n";
import { Button } from "./Button";
import { Dialog } from "./Dialog";
import { Field } from "./Field";
import { TextInput } from "./TextInput";

export interface TypedNameDeleteDialogProps {
  open: boolean;
  title: ReactNode;
  name: string;
  children?: ReactNode;
  busy?: boolean;
  error?: string | null;
  onConfirm: (typed: string) => void;
  onClose: () => void;
  /** Prefix of the test ids: the dialog itself, "-name" for the input, "-confirm" for the button. */
  testId?: string;
}

// The typed name must match exactly: case and inner spaces count, outer spaces do not.
export function typed_name_matches(typed: string, name: string): boolean {
  return typed.trim() === name;
}

export function TypedNameDeleteDialog({ open, title, name, children, busy = false, error, onConfirm, onClose, testId }: TypedNameDeleteDialogProps) {
  const { t } = useI18n();
  const [typed, set_typed] = useState("");
  const [composing, set_composing] = useState(false);
  useEffect(() => {
    if (open) set_typed("");
  }, [open]);
  const ready = typed_name_matches(typed, name) && !composing;
  return (
    <Dialog
      open={open}
      title={title}
      onClose={onClose}
      dismissible={!busy}
      testId={testId ? `${testId}-dialog` : undefined}
      onSubmit={() => {
        if (ready && !busy) onConfirm(typed.trim());
      }}
      footer={
        <>
          <Button variant="secondary" disabled={busy} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button variant="danger" type="submit" loading={busy} disabled={!ready} testId={testId ? `${testId}-confirm` : undefined}>
            {t("common.deletePermanently")}
          </Button>
        </>
      }
    >
      {children}
      <Field label={<>{t("common.enterFullNameConfirm")} <strong>{name}</strong></>} error={error || undefined}>
        <TextInput
          value={typed}
          disabled={busy}
          autoComplete="off"
          spellCheck={false}
          testId={testId ? `${testId}-name` : undefined}
          onChange={set_typed}
          onCompositionStart={() => set_composing(true)}
          onCompositionEnd={() => set_composing(false)}
        />
      </Field>
    </Dialog>
  );
}
