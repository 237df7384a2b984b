import { useState } from "react";
import { TypedNameDeleteDialog } from "../../components/TypedNameDeleteDialog";
import { delete_work } from "../../api/works";
import { useI18n } from "../../services/i18n";
import { message } from "./detail";

export interface WorkToDelete { id: number; title: string; revision: number }

/** Deletes a work once its title is typed, against the revision shown; a refusal stays in the dialog. */
export function WorkDeleteDialog({ target, onClose, onDeleted }: { target: WorkToDelete | null; onClose: () => void; onDeleted: () => void }) {
  const { t } = useI18n();
  const [busy, set_busy] = useState(false);
  // A refusal belongs to the work it was met on, so asking again starts without it.
  const [refusal, set_refusal] = useState<{ target: WorkToDelete; text: string } | null>(null);

  const confirm = async (typed: string) => {
    if (!target) return;
    set_busy(true);
    set_refusal(null);
    try {
      await delete_work({ id: target.id, confirmationName: typed, expectedRevision: target.revision });
      onDeleted();
    } catch (failure) {
      set_refusal({ target, text: message(failure) });
    } finally {
      set_busy(false);
    }
  };

  return (
    <TypedNameDeleteDialog
      open={target !== null}
      title={t("work.deleteTitle")}
      name={target?.title ?? ""}
      busy={busy}
      error={refusal && refusal.target === target ? refusal.text : null}
      onClose={onClose}
      onConfirm={(typed) => void confirm(typed)}
    >
      <p>{t("work.deleteMessage", { title: target?.title ?? "" })}</p>
      <p className="muted">{t("work.deleteImpact")}</p>
    </TypedNameDeleteDialog>
  );
}
