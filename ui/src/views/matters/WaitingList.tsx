import { useCallback, useState } from "react";
import { create_waiting, list_waiting, update_waiting, type WaitingItem } from "../../api/matters";
import { Button } from "../../components/Button";
import { CaptureBox } from "../../components/CaptureBox";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { TextInput } from "../../components/TextInput";
import { ProjectBadge, ProjectSelector } from "../../components/ProjectControls";
import { translate, useI18n } from "../../services/i18n";
import { field_value, full_time_text, now_field_value, parse_field } from "../../services/local_time";
import { bump, useRefresh } from "../../services/refresh";
import { show_toast } from "../../services/toast";
import { complete_item } from "../../services/completion";
import { ItemList } from "./ItemList";
import { ItemEditor, NotesField, TimeField, TitleField } from "../../components/ItemFields";
import { days_waiting, needs_follow_up, waiting_rows } from "./rows";
import { useRecordList } from "./use_record_list";

interface Editor {
  id: number | null;
  title: string;
  work: number | null;
  waiting_for: string;
  started: string;
  follow_up: string;
  notes: string;
}

/** Waiting items still open, or in done mode the resolved ones. */
export function WaitingList({ focusId, workId, doneMode = false }: { focusId?: number; workId?: number; doneMode?: boolean }) {
  const { t } = useI18n();
  const [editor, set_editor] = useState<Editor | null>(null);
  const [saving, set_saving] = useState(false);
  const [response, set_response] = useState<WaitingItem | null>(null);
  const counters = [useRefresh("waiting"), useRefresh("works")];
  const list = useRecordList<WaitingItem>(list_waiting, { status: null, workId: null }, counters, focusId, (item) => open_editor(item));
  const { records: items, works, error, set_error, focused, load } = list;

  const rows = useCallback((project: string) => waiting_rows(items, { focused, done_mode: doneMode, project }), [items, focused, doneMode]);
  const now = Math.floor(Date.now() / 1000);

  const open_editor = (item: WaitingItem | null, filter_work_id: number | null = null) => {
    set_editor(
      item
        ? {
            id: item.id, title: item.title, work: item.work_id, waiting_for: item.waiting_for,
            started: field_value(item.started_at), follow_up: field_value(item.follow_up_at), notes: item.notes ?? "",
          }
        : { id: null, title: "", work: filter_work_id, waiting_for: "", started: now_field_value(), follow_up: "", notes: "" },
    );
  };

  const save = async () => {
    if (!editor) return;
    if (editor.title.trim() === "") {
      set_error(t("common.required"));
      return;
    }
    set_saving(true);
    set_error("");
    const fields = {
      workId: editor.work, title: editor.title.trim(), waitingFor: editor.waiting_for.trim(),
      followUpAt: parse_field(editor.follow_up), notes: editor.notes.trim() === "" ? null : editor.notes.trim(),
    };
    const startedAt = parse_field(editor.started) ?? Math.floor(Date.now() / 1000);
    try {
      if (editor.id === null) await create_waiting({ ...fields, startedAt });
      else await update_waiting(editor.id, { ...fields, startedAt });
      set_editor(null);
      show_toast(() => translate("settings.saved"), "success");
      bump("waiting", "works", "brief");
      void load();
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_saving(false);
    }
  };

  const resolve = async (item: WaitingItem) => {
    try {
      await complete_item("waiting", item.id, "waiting");
      bump("waiting", "works", "brief");
      void load();
    } catch (failure) {
      set_error((failure as Error).message);
    }
  };

  const heading = doneMode ? t("matters.resolvedWaiting") : t("waiting.waitingResponse");
  return (
    <>
      <ItemList
        heading={heading}
        kind="waiting"
        doneMode={doneMode}
        works={works}
        rows={rows}
        workId={workId}
        resetKey={String(doneMode)}
        error={editor ? "" : error}
        onCreate={(work) => open_editor(null, work)}
        onReload={() => void load()}
        focusId={focusId}
        onEdit={open_editor}
        main={(item) => (
          <>
            <span className="item-row__title">{item.title}</span>
            <ProjectBadge works={works} workId={item.work_id} />
            {item.waiting_for !== "" && <span className="item-row__meta">{t("waiting.waitingDetail", { person: item.waiting_for })}</span>}
            <span className="item-row__meta">{t("waiting.daysWaiting", { days: days_waiting(item.started_at, now) })}</span>
            {item.follow_up_at !== null && (
              <span className="item-row__meta">{t("work.followUpDetail", { time: full_time_text(item.follow_up_at) })}</span>
            )}
            {needs_follow_up(item, now) && <span className="badge badge--warning">{t("waiting.followUp")}</span>}
          </>
        )}
        actions={(item) => (
          <>
            {item.status !== "resolved" && (
              <Button variant="secondary" onClick={() => void resolve(item)}>{t("common.resolve")}</Button>
            )}
            <Button variant="ghost" onClick={() => set_response(item)}>{t("waiting.recordResponse")}</Button>
          </>
        )}
      />

      {editor && (
        <ItemEditor
          creating={editor.id === null}
          saving={saving}
          error={error}
          onClose={() => set_editor(null)}
          onSave={() => void save()}
        >
          <TitleField label={t("waiting.title")} placeholder={t("waiting.placeholder")} value={editor.title} onChange={(title) => set_editor({ ...editor, title })} />
          <ProjectSelector works={works} value={editor.work} onChange={(work) => set_editor({ ...editor, work })} />
          <Field label={t("waiting.for")}>
            <TextInput value={editor.waiting_for} onChange={(waiting_for) => set_editor({ ...editor, waiting_for })} />
          </Field>
          <TimeField label={t("common.startTime")} value={editor.started} onChange={(started) => set_editor({ ...editor, started })} />
          <TimeField label={t("common.followUpTime")} value={editor.follow_up} onChange={(follow_up) => set_editor({ ...editor, follow_up })} />
          <NotesField label={t("work.summary")} value={editor.notes} onChange={(notes) => set_editor({ ...editor, notes })} />
        </ItemEditor>
      )}

      {response && (
        <Dialog open title={t("waiting.recordUpdate")} onClose={() => set_response(null)}>
          <CaptureBox label={response.title} context={{ workId: response.work_id, entityKind: "waiting", entityId: response.id }} />
        </Dialog>
      )}

    </>
  );
}
