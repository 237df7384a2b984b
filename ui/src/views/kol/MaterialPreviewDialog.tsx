import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { StatusLine } from "../../components/StatusLine";
import { TextArea } from "../../components/TextArea";
import { error_text } from "../../services/call";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { num, str, type Row } from "./kol_rules";

const STATUS: Record<string, [string, string]> = {
  queued: ["已保存，等待读取", "Saved · queued"],
  reading: ["正在后台读取", "Reading in background"],
  ready: ["可用于分析", "Available for analysis"],
  partial: ["部分可用，请核对覆盖范围", "Partial · check coverage"],
  unsupported: ["当前模型或接口不支持", "Model / protocol unsupported"],
  failed: ["读取失败，可重试", "Read failed · retry"],
};

export function material_status_label(status: string, en: boolean): string {
  return STATUS[status]?.[en ? 1 : 0] ?? (en ? "Unrecognised status" : "状态未识别");
}

const DESCRIPTION_LIMIT = 2000;

// One material: its status, its description to edit, where its copy lies, and what was read from it.
export function MaterialPreviewDialog({ material, onClose, onSaved }: { material: Row; onClose: () => void; onSaved: () => void }) {
  const { p, lang } = useI18n();
  const en = lang === "en-US";
  const id = num(material.id);
  const [shown, set_shown] = useState<Row>(material);
  const [segments, set_segments] = useState<Row[] | null>(null);
  const [description, set_description] = useState(str(material.description));
  const [error, set_error] = useState("");
  const [message, set_message] = useState("");
  const [saving, set_saving] = useState(false);
  const request = useRef(0);
  // What the user typed is not overwritten by an answer that arrives after it.
  const edited = useRef(false);

  // Reads the material again; only the latest answer is shown.
  const reload = async () => {
    const mine = ++request.current;
    try {
      const found = (await run_command("get_kol_material_preview", { id })) as { material?: Row; segments?: unknown };
      if (mine !== request.current) return;
      if (found?.material) {
        set_shown(found.material);
        if (!edited.current) set_description(str(found.material.description));
      }
      set_segments(Array.isArray(found?.segments) ? (found.segments as Row[]) : []);
    } catch (failure) {
      if (mine === request.current) set_error(error_text(failure));
    }
  };
  useEffect(() => {
    void reload();
    return () => {
      request.current += 1;
    };
  }, [id]);

  const save = async () => {
    if (saving) return;
    set_saving(true);
    set_error("");
    set_message("");
    try {
      await run_command("update_kol_material", { id, expectedRevision: shown.revision, description });
      edited.current = false;
      onSaved();
      await reload();
      set_message(p("资料说明已保存。", "Description saved."));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_saving(false);
    }
  };

  const reveal = () => {
    set_error("");
    run_command("reveal_kol_material", { id }).catch((failure) => set_error(error_text(failure)));
  };

  const status = str(shown.status);
  return (
    <Dialog open title={str(shown.filename)} onClose={onClose} onSubmit={() => void save()} size="wide" testId="material-preview">
      <p>
        <span className={status === "partial" || status === "failed" || status === "unsupported" ? "badge badge--warning" : "badge"}>
          {material_status_label(status, en)}
        </span>
      </p>
      {str(shown.error) && <p className="field__error">{str(shown.error)}</p>}
      <Field label={p("资料说明（可选）", "Description (optional)")} hint={`${[...description].length} / ${DESCRIPTION_LIMIT}`}>
        <TextArea testId="material-description" rows={3} maxLength={DESCRIPTION_LIMIT} value={description}
          onChange={(value) => { edited.current = true; set_description(value); }} />
      </Field>
      <div className="actions">
        <Button kind="quiet" testId="material-reveal" onClick={reveal}>{p("查看副本所在位置", "Show the copy in the file manager")}</Button>
        <Button kind="secondary" type="submit" testId="material-description-save" loading={saving}>{p("保存说明", "Save description")}</Button>
      </div>
      {error && <StatusLine message={error} onDismiss={() => set_error("")} />}
      {message && <p className="hint" role="status">{message}</p>}
      {segments === null && <p className="hint">{p("正在读取资料…", "Reading the material…")}</p>}
      {segments?.map((segment, index) => (
        <section key={index} className="evidence-segment">
          <h4 className="evidence-segment__head">
            {str(segment.locator)} · {segment.kind === "model_interpretation"
              ? p("模型解读 · 请核对原资料", "Model interpretation · verify source")
              : p("提取正文", "Extracted text")}
          </h4>
          <p className="pre-wrap">{str(segment.text)}</p>
        </section>
      ))}
    </Dialog>
  );
}
