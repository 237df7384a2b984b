import type { Session } from "../../api/qa";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { ListRow } from "../../components/ListRow";
import { useI18n } from "../../services/i18n";
import { date_text } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";

/** The recent conversations, newest first, with the button that begins a new one. */
export function QaHistory({ sessions, current, onNew, onOpen, onClose }: {
  sessions: Session[]; current: number | null; onNew: () => void; onOpen: (session: Session) => void; onClose: () => void;
}) {
  const { t } = useI18n();
  return (
    <aside className="qa__sessions" aria-label={t("qa.conversationHistory")} data-testid="qa-history">
      <div className="qa__sessions-head">
        <Button kind="secondary" testId="qa-new" onClick={onNew}>{t("qa.newConversation")}</Button>
        <Button kind="quiet" size="s" icon="close" testId="qa-history-close" aria-label={t("qa.closeHistory")} onClick={onClose} />
      </div>
      <h3 className="section-title">{t("qa.recentConversations")}</h3>
      {sessions.length === 0 && <p className="hint">{t("qa.historyEmpty")}</p>}
      <ul className="list-rows list-rows--tight">
        {sessions.map((session) => (
          <li key={session.id}>
            <ListRow testId="qa-session" selected={session.id === current} onClick={() => onOpen(session)}
              title={session.title ? markdown_to_text(session.title) : t("qa.untitledConversation")} meta={date_text(session.updated_at)} />
          </li>
        ))}
      </ul>
      <p className="hint">{t("qa.historyHint")}</p>
    </aside>
  );
}

/** Above the transcript: the history shown or hidden, and for an open session a new one or its deletion. */
export function QaToolbar({ historyOpen, onToggle, open, deleteDisabled, onNew, onDelete }: {
  historyOpen: boolean; onToggle: () => void; open: boolean; deleteDisabled: boolean; onNew: () => void; onDelete: () => void;
}) {
  const { t } = useI18n();
  return (
    <div className="qa__toolbar">
      <Button kind="quiet" size="s" testId="qa-history-toggle" aria-expanded={historyOpen} onClick={onToggle}>
        {historyOpen ? t("qa.collapseHistory") : t("qa.history")}
      </Button>
      {open && (
        <>
          <Button kind="quiet" size="s" icon="plus" aria-label={t("qa.newConversation")} onClick={onNew} />
          <Button kind="quiet" size="s" testId="qa-delete" disabled={deleteDisabled} onClick={onDelete}>{t("qa.deleteChat")}</Button>
        </>
      )}
    </div>
  );
}

export function DeleteConversationDialog({ open, onCancel, onConfirm }: { open: boolean; onCancel: () => void; onConfirm: () => void }) {
  const { t } = useI18n();
  return (
    <Dialog
      open={open}
      title={t("qa.deleteConversation")}
      onClose={onCancel}
      footer={
        <>
          <Button kind="secondary" onClick={onCancel}>{t("common.cancel")}</Button>
          <Button kind="danger" testId="qa-delete-confirm" onClick={onConfirm}>{t("qa.confirmDeletion")}</Button>
        </>
      }
    >
      <p>{t("qa.deleteKeeps")}</p>
    </Dialog>
  );
}
