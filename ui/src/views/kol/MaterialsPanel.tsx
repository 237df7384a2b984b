import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { ListRow } from "../../components/ListRow";
import { StatusLine } from "../../components/StatusLine";
import { MaterialPreviewDialog, material_status_label } from "./MaterialPreviewDialog";
import { listen } from "../../services/backend";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { useStore } from "../../services/store";
import { date_text } from "../../services/local_time";
import { num, str, type Row } from "./kol_rules";

const text_list = (values: unknown[]): string[] => values.filter((x): x is string => typeof x === "string" && x !== "");

function size_text(bytes: number): string {
  return bytes < 1_048_576 ? `${(bytes / 1024).toFixed(1)} KB` : `${(bytes / 1_048_576).toFixed(1)} MB`;
}

// One expert's materials: import through the file dialog, reading, preview and removal.
export function MaterialsPanel({ expertId, focusId, onChanged }: { expertId: number; focusId?: number; onChanged: () => void }) {
  const { p, lang } = useI18n();
  const en = lang === "en-US";
  const job_list = useStore(jobs);
  const [rows, set_rows] = useState<Row[]>([]);
  const [error, set_error] = useState("");
  const [message, set_message] = useState("");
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
    run_command("list_kol_materials", { expertId }).then((list) => {
      const next = Array.isArray(list) ? (list as Row[]) : [];
      set_rows(next);
      const sig = next.map((m) => `${m.id}:${m.status}:${m.revision}`).join(",");
      if (signature.current !== null && sig !== signature.current) onChanged();
      signature.current = sig;
      if (focus_pending.current) {
        focus_pending.current = false;
        if (!next.some((m) => m.id === focusId)) set_message(p("这份资料已不可用，请核对当前资料列表。", "This material is no longer available."));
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
    set_message(p("正在后台保存和读取资料，切换页面不影响进度。", "Saving and reading in the background; you can switch pages."));
    try {
      const result = (await run_command("import_kol_materials", { expertId, paths })) as Row;
      const saved = Array.isArray(result?.saved) ? result.saved.length : 0;
      set_message(en ? `Saved ${saved} file(s).` : `已保存 ${saved} 份资料。`);
      const failed = Array.isArray(result?.failed) ? (result.failed as Row[]) : [];
      if (failed.length) set_error(failed.map((f) => `${str(f.file_name) || str(f.path)}：${str(f.error)}`).join("\n"));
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
      picked = await run_command("plugin:dialog|open", { options: { multiple: true, directory: false } });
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
    await act("remove_kol_material", { id: m.id, expectedRevision: m.revision }, (r) =>
      set_message(num((r as Row)?.pending_cleanup)
        ? p("资料记录已移除，占用中的副本将在后续维护时清理。", "Record removed; an occupied file will be cleaned later.")
        : p("上传副本已移除，原始文件保持原样。", "Imported copy removed. Original file retained.")));
    set_removing_busy(false);
    set_removing(null);
  };

  const act = async (cmd: string, args: Record<string, unknown>, done?: (result: unknown) => void) => {
    set_error("");
    try {
      const result = await run_command(cmd, args);
      done?.(result);
    } catch (failure) {
      set_error(error_text(failure));
    }
    void load();
  };

  const status_text = error ? "" : busy ? p("资料正在后台处理…", "Processing in background…") : message;
  const previewed = rows.find((m) => m.id === preview) ?? null;
  return (
    <section ref={panel} className={dropping ? "kol-materials is-dropping" : "kol-materials"} data-testid="kol-materials">
      <Card
        title={p("专家资料", "Expert materials")}
        subtitle={p("可拖入资料或点击上传。副本保存在工作台内，原始文件保持原样。", "Drop files here or upload them. Copies stay in the workbench; the originals are untouched.")}
        actions={<Button testId="kol-upload" icon="plus" disabled={busy} onClick={upload}>{p("上传资料", "Upload materials")}</Button>}
      >
        {error && <StatusLine message={error} onDismiss={() => set_error("")} />}
        {status_text && <p className="hint" role="status">{status_text}</p>}
        <p className="hint">{p("读取与洞察共用“专家分析”模型，格式支持以模型和接口实际能力为准。", "Uses your Expert analysis model. Supported formats depend on its actual capabilities.")}</p>
        {rows.length === 0 && <EmptyState compact title={p("把已有资料放进来即可，无需额外填写信息。", "Just add your materials; nothing else to fill in.")} />}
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
                    {imported ? ` · ${p("导入于", "Imported")} ${date_text(imported)}` : ""}
                    {" · "}<span className={warn ? "badge badge--warning" : "badge"}>{material_status_label(status, en)}</span>
                  </>}
                  actions={<>
                    <Button kind="quiet" size="s" testId={`material-view-${m.id}`} onClick={() => set_preview(num(m.id))}>{p("查看", "View")}</Button>
                    <Button kind="quiet" size="s" disabled={busy || status === "reading"}
                      onClick={() => act("read_kol_materials", { expertId, ids: [m.id], force: status === "ready" || status === "partial" })}>
                      {p("重新读取", "Read again")}
                    </Button>
                    <Button kind="quiet" size="s" onClick={() => set_removing(m)}>{p("移除", "Remove")}</Button>
                  </>}
                >
                  {str(m.description) && <p className="pre-wrap">{str(m.description)}</p>}
                  {str(m.error) && <p className="field__error">{str(m.error)}</p>}
                </ListRow>
              </li>
            );
          })}
        </ul>
      </Card>
      {previewed && <MaterialPreviewDialog material={previewed} onClose={() => set_preview(null)} onSaved={() => void load()} />}
      <Dialog open={removing !== null} title={p("移除资料", "Remove material")} onClose={() => set_removing(null)} dismissible={!removing_busy}
        footer={<>
          <Button kind="secondary" disabled={removing_busy} onClick={() => set_removing(null)}>{p("取消", "Cancel")}</Button>
          <Button kind="danger" testId="material-remove-confirm" loading={removing_busy} onClick={() => void remove()}>
            {p("确认移除", "Remove")}
          </Button>
        </>}>
        <p className="record-preview__title">{str(removing?.filename)}</p>
        <p>{p("移除工作台中的副本及索引。原始文件和已形成的工作事项保留，历史引用将标记来源已删除。", "Remove the imported copy and its index. Original files and existing work items are retained.")}</p>
      </Dialog>
    </section>
  );
}
