import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { listen } from "../../services/backend";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { useStore } from "../../services/store";
import { num, str, type Row } from "./kol_rules";

const STATUS: Record<string, [string, string]> = {
  queued: ["已保存，等待读取", "Saved · queued"],
  reading: ["正在后台读取", "Reading in background"],
  ready: ["可用于分析", "Available for analysis"],
  partial: ["部分可用，请核对覆盖范围", "Partial · check coverage"],
  unsupported: ["当前模型或接口不支持", "Model / protocol unsupported"],
  failed: ["读取失败，可重试", "Read failed · retry"],
};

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
  const [preview, set_preview] = useState<Row | null>(null);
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

  return (
    <section ref={panel} className={dropping ? "kol-materials is-dropping" : "kol-materials"} data-testid="kol-materials">
      <Button testId="kol-upload" disabled={busy} onClick={upload}>{p("上传资料", "Upload materials")}</Button>
      <p className="muted">{error ? "" : busy ? p("资料正在后台处理…", "Processing in background…") : message}</p>
      {error && <p className="status-line status-line--error" role="alert">{error}</p>}
      <p className="muted">{p("读取与洞察共用“专家分析”模型，格式支持以模型和接口实际能力为准。", "Uses your Expert analysis model. Supported formats depend on its actual capabilities.")}</p>
      {rows.length === 0 && <p>{p("把已有资料放进来即可，无需额外填写信息。", "Just add your materials; nothing else to fill in.")}</p>}
      <ul>
        {rows.map((m) => {
          const status = str(m.status);
          const warn = status === "partial" || status === "failed" || status === "unsupported";
          return (
            <li key={String(m.id)} data-testid={`material-${m.id}`} className={m.id === focusId ? "is-focused" : undefined}>
              <strong>{str(m.filename)}</strong> {size_text(num(m.byte_size) ?? 0)}
              <span className={warn ? "pill pill--warn" : "pill"}>{STATUS[status]?.[en ? 1 : 0] ?? status}</span>
              {str(m.error) && <span className="muted">{str(m.error)}</span>}
              <Button variant="ghost" onClick={() => act("get_kol_material_preview", { id: m.id }, (r) => set_preview({ ...(r as Row), filename: m.filename }))}>{p("查看", "View")}</Button>
              <Button variant="ghost" disabled={busy || status === "reading"}
                onClick={() => act("read_kol_materials", { expertId, ids: [m.id], force: status === "ready" || status === "partial" })}>
                {p("重新读取", "Read again")}
              </Button>
              <Button variant="ghost" onClick={() => set_removing(m)}>{p("移除", "Remove")}</Button>
            </li>
          );
        })}
      </ul>
      <Dialog open={preview !== null} title={str(preview?.filename)} onClose={() => set_preview(null)}>
        {(Array.isArray(preview?.segments) ? (preview?.segments as Row[]) : []).map((s, i) => (
          <div key={i}>
            <strong>{str(s.locator)} · {s.kind === "model_interpretation" ? p("模型解读 · 请核对原资料", "Model interpretation · verify source") : p("提取正文", "Extracted text")}</strong>
            <p>{str(s.text)}</p>
          </div>
        ))}
      </Dialog>
      <Dialog open={removing !== null} title={p("移除资料", "Remove material")} onClose={() => set_removing(null)}
        footer={<>
          <Button variant="secondary" onClick={() => set_removing(null)}>{p("取消", "Cancel")}</Button>
          <Button variant="danger" testId="material-remove-confirm"
            onClick={() => { const m = removing; set_removing(null); if (m) void act("remove_kol_material", { id: m.id, expectedRevision: m.revision }, (r) =>
              set_message(num((r as Row)?.pending_cleanup) ? p("资料记录已移除，占用中的副本将在后续维护时清理。", "Record removed; an occupied file will be cleaned later.")
                : p("上传副本已移除，原始文件保持原样。", "Imported copy removed. Original file retained."))); }}>
            {p("确认移除", "Remove")}
          </Button>
        </>}>
        <p>{str(removing?.filename)}</p>
        <p>{p("移除工作台中的副本及索引。原始文件和已形成的工作事项保留，历史引用将标记来源已删除。", "Remove the imported copy and its index. Original files and existing work items are retained.")}</p>
      </Dialog>
    </section>
  );
}
