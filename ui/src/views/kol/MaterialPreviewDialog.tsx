import { useEffect, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field } from "../../components/Field";
import { StatusLine } from "../../components/StatusLine";
import { material_note_text } from "../../components/material_note";
import { TextArea } from "../../components/TextArea";
import { error_text } from "../../services/call";
import * as kol from "../../api/kol";
import type { MessageKey } from "../../i18n/zh-CN";
import { translate, useI18n } from "../../services/i18n";
import { lang_of, material_note_is_problem, num, str, type Row } from "./kol_rules";

const STATUS: Record<string, MessageKey> = {
  queued: "kol.materialQueued",
  reading: "kol.materialReading",
  ready: "kol.materialReady",
  partial: "kol.materialPartial",
  unsupported: "kol.materialUnsupported",
  failed: "kol.materialFailed",
};

export function material_status_label(status: string, en: boolean): string {
  return translate(STATUS[status] ?? "kol.materialUnknown", {}, lang_of(en));
}

const DESCRIPTION_LIMIT = 2000;

// One material: its status, its description to edit, where its copy lies, and what was read from it.
export function MaterialPreviewDialog({ material, onClose, onSaved }: { material: Row; onClose: () => void; onSaved: () => void }) {
  const { t, lang, backend } = useI18n();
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
      const found = await kol.get_kol_material_preview(id);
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
      await kol.update_kol_material(id, shown.revision, description);
      edited.current = false;
      onSaved();
      await reload();
      set_message(t("kol.descriptionSaved"));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_saving(false);
    }
  };

  const reveal = () => {
    set_error("");
    kol.reveal_kol_material(id).catch((failure) => set_error(error_text(failure)));
  };

  const status = str(shown.status);
  return (
    <Dialog open title={str(shown.filename)} onClose={onClose} onSubmit={() => void save()} size="wide" testId="material-preview">
      <p>
        <span className={status === "partial" || status === "failed" || status === "unsupported" ? "badge badge--warning" : "badge"}>
          {material_status_label(status, en)}
        </span>
      </p>
      {str(shown.error) && <p className={material_note_is_problem(shown) ? "field__error" : "hint"} data-testid="material-preview-note">{material_note_text(shown, lang)}</p>}
      <Field label={t("kol.descriptionOptional")} hint={`${[...description].length} / ${DESCRIPTION_LIMIT}`}>
        <TextArea testId="material-description" rows={3} maxLength={DESCRIPTION_LIMIT} value={description}
          onChange={(value) => { edited.current = true; set_description(value); }} />
      </Field>
      <div className="actions">
        <Button kind="quiet" testId="material-reveal" onClick={reveal}>{t("kol.showCopyFile")}</Button>
        <Button kind="secondary" type="submit" testId="material-description-save" loading={saving}>{t("kol.saveDescription")}</Button>
      </div>
      {error && <StatusLine message={error} onDismiss={() => set_error("")} />}
      {message && <p className="hint" role="status">{message}</p>}
      {segments === null && <p className="hint">{t("kol.readingMaterial")}</p>}
      {segments?.map((segment, index) => (
        <section key={index} className="evidence-segment">
          <h4 className="evidence-segment__head">
            {backend(str(segment.locator))} · {segment.kind === "model_interpretation"
              ? t("kol.modelInterpretationVerify")
              : t("kol.extractedText")}
          </h4>
          <p className="pre-wrap">{str(segment.text)}</p>
        </section>
      ))}
    </Dialog>
  );
}
