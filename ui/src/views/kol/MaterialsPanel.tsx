import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { ListRow } from "../../components/ListRow";
import { StatusLine } from "../../components/StatusLine";
import { material_note_text } from "../../components/material_note";
import { MaterialPreviewDialog, material_status_label } from "./MaterialPreviewDialog";
import { listen } from "../../services/backend";
import { open_dialog_run } from "../../api/dialog";
import * as kol from "../../api/kol";
import { shown_text } from "../../i18n/backend";
import { useI18n, type Params } from "../../services/i18n";
import type { MessageKey } from "../../i18n/zh-CN";
import { jobs } from "../../services/jobs";
import { useStore } from "../../services/store";
import { date_text } from "../../services/local_time";
import { material_can_retry, material_note_is_problem, num, str, type Row } from "./kol_rules";

const text_list = (values: unknown[]): string[] => values.filter((x): x is string => typeof x === "string" && x !== "");

function size_text(bytes: number): string {
  return bytes < 1_048_576 ? `${(bytes / 1024).toFixed(1)} KB` : `${(bytes / 1_048_576).toFixed(1)} MB`;
}

// One expert's materials: import through the file dialog, reading, preview and removal.
export function MaterialsPanel({ expertId, focusId, onChanged }: { expertId: number; focusId?: number; onChanged: () => void }) {
  const { t, lang } = useI18n();
  const en = lang === "en-US";
  const job_list = useStore(jobs);
  const [rows, set_rows] = useState<Row[]>([]);
  const [error, set_error] = useState("");
  // Kept as its key and worded when shown, so that a language switch rewords it.
  const [message, set_message] = useState<{ key: MessageKey; params?: Params } | null>(null);
  const [importing, set_importing] = useState(false);
  const [preview, set_preview] = useState<number | null>(null);
  const [removing, set_removing] = useState<Row | null>(null);
  const signature = useRef<string | null>(null);
  const [dropping, set_dropping] = useState(false);
  const busy = importing || job_list.some((j) => j.status === "running"
    && (j.command === "import_kol_materials" || j.command === "read_kol_materials") && j.args.expertId === expertId);
  const busy_ref = useRef(busy);
  busy_ref.current = busy;
  const focus_pending = useRef(focusId !== undefined);
  const panel = useRef<HTMLElement>(null);

  const load = () =>
    kol.list_kol_materials(expertId).then((list) => {
      const next = Array.isArray(list) ? (list as Row[]) : [];
      set_rows(next);
      const sig = next.map((m) => `${m.id}:${m.status}:${m.revision}`).join(",");
      if (signature.current !== null && sig !== signature.current) onChanged();
      signature.current = sig;
      if (focus_pending.current) {
        focus_pending.current = false;
        if (!next.some((m) => m.id === focusId)) set_message({ key: "kol.materialNoLonger" });
        else window.requestAnimationFrame(() => panel.current?.querySelector(".is-focused")?.scrollIntoView({ block: "center" }));
      }
    }, (failure) => set_error(error_text(failure)));

  useEffect(() => {
    signature.current = null;
    void load();
    const timer = window.setInterval(() => void load(), 1200);
    return () => window.clearInterval(timer);
  }, [expertId]);

  // The dialog and a drop onto the window both end here.
  const import_paths = async (paths: string[]) => {
    if (paths.length === 0) return;
    set_error("");
    set_importing(true);
    set_message({ key: "kol.savingReadingBackground" });
    try {
      const result = await kol.import_kol_materials(expertId, paths);
      const saved = Array.isArray(result?.saved) ? result.saved.length : 0;
      set_message({ key: "kol.materialsSaved", params: { saved } });
      const failed = Array.isArray(result?.failed) ? (result.failed as Row[]) : [];
      if (failed.length) set_error(failed.map((f) => `${str(f.filename)}${t("common.colon")}${shown_text(f.failure ?? f.error, lang)}`).join("\n"));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_importing(false);
      void load();
    }
  };

  const upload = async () => {
    set_error("");
    let picked: unknown;
    try {
      picked = await open_dialog_run({ multiple: true, directory: false });
    } catch (failure) {
      set_error(error_text(failure));
      return;
    }
    await import_paths(text_list(Array.isArray(picked) ? picked : picked ? [picked] : []));
  };

  // The window's drag-and-drop events name the dropped files; a page could not.
  useEffect(() => listen("drag-drop", (payload) => {
    const event = (payload ?? {}) as { type?: unknown; paths?: unknown };
    if (event.type === "over") set_dropping(true);
    else if (event.type === "leave") set_dropping(false);
    else if (event.type === "drop") {
      set_dropping(false);
      if (!busy_ref.current) void import_paths(text_list(Array.isArray(event.paths) ? event.paths : []));
    }
  }), [expertId]);

  const [removing_busy, set_removing_busy] = useState(false);
  const remove = async () => {
    const m = removing;
    if (!m) return;
    set_removing_busy(true);
    await act(() => kol.remove_kol_material(m.id, m.revision), (r) =>
      set_message(num((r as Row)?.pending_cleanup)
        ? { key: "kol.recordRemovedOccupied" }
        : { key: "kol.importedCopyRemoved" }));
    set_removing_busy(false);
    set_removing(null);
  };

  const act = async (command: () => Promise<unknown>, done?: (result: unknown) => void) => {
    set_error("");
    try {
      const result = await command();
      done?.(result);
    } catch (failure) {
      set_error(error_text(failure));
    }
    void load();
  };

  const status_text = error ? "" : busy ? t("kol.processingBackground") : (message ? t(message.key, message.params) : "");
  const previewed = rows.find((m) => m.id === preview) ?? null;
  return (
    <section ref={panel} className={dropping ? "kol-materials is-dropping" : "kol-materials"} data-testid="kol-materials">
      <Card
        title={t("kol.expertMaterials")}
        subtitle={t("kol.dropFilesHere")}
        actions={<Button testId="kol-upload" icon="plus" disabled={busy} onClick={upload}>{t("kol.uploadMaterials")}</Button>}
      >
        {error && <StatusLine message={error} onDismiss={() => set_error("")} />}
        {status_text && <p className="hint" role="status">{status_text}</p>}
        <p className="hint">{t("kol.usesExpertAnalysis")}</p>
        {rows.length === 0 && <EmptyState compact title={t("kol.justAddMaterials")} />}
        <ul className="list-rows">
          {rows.map((m) => {
            const status = str(m.status);
            const warn = status === "partial" || status === "failed" || status === "unsupported";
            const imported = num(m.created_at);
            return (
              <li key={String(m.id)}>
                <ListRow
                  testId={`material-${m.id}`}
                  className={m.id === focusId ? "is-focused" : undefined}
                  highlighted={m.id === focusId}
                  title={str(m.filename)}
                  meta={<>
                    {size_text(num(m.byte_size) ?? 0)}
                    {imported ? ` · ${t("kol.imported")} ${date_text(imported)}` : ""}
                    {" · "}<span className={warn ? "badge badge--warning" : "badge"}>{material_status_label(status, en)}</span>
                  </>}
                  actions={<>
                    <Button kind="quiet" size="s" testId={`material-view-${m.id}`} onClick={() => set_preview(num(m.id))}>{t("kol.view")}</Button>
                    {material_can_retry(m) && (
                      <Button kind="quiet" size="s" disabled={busy || status === "reading"}
                        onClick={() => act(() => kol.read_kol_materials(expertId, [m.id], status === "ready" || status === "partial"))}>
                        {t("kol.readAgain")}
                      </Button>
                    )}
                    <Button kind="quiet" size="s" onClick={() => set_removing(m)}>{t("common.remove")}</Button>
                  </>}
                >
                  {str(m.description) && <p className="pre-wrap">{str(m.description)}</p>}
                  {str(m.error) && <p className={material_note_is_problem(m) ? "field__error" : "hint"} data-testid={`material-note-${m.id}`}>{material_note_text(m, lang)}</p>}
                </ListRow>
              </li>
            );
          })}
        </ul>
      </Card>
      {previewed && <MaterialPreviewDialog material={previewed} onClose={() => set_preview(null)} onSaved={() => void load()} />}
      <Dialog open={removing !== null} title={t("kol.removeMaterial")} onClose={() => set_removing(null)} dismissible={!removing_busy}
        footer={<>
          <Button kind="secondary" disabled={removing_busy} onClick={() => set_removing(null)}>{t("common.cancel")}</Button>
          <Button kind="danger" testId="material-remove-confirm" loading={removing_busy} onClick={() => void remove()}>
            {t("kol.remove")}
          </Button>
        </>}>
        <p className="record-preview__title">{str(removing?.filename)}</p>
        <p>{t("kol.removeImportedCopy")}</p>
      </Dialog>
    </section>
  );
}
