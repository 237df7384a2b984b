import { useState } from "react";
import { list_works } from "../../api/works";
import { edit_classification_memory, list_classification_memories, type ClassificationMemory as Memory, type MemoryEdit } from "../../api/memory";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { Tabs } from "../../components/Tabs";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { useI18n } from "../../services/i18n";
import { ReceiptList } from "./ReceiptList";
import { correction_args, entry_label, forget_args, kind_label, MEMORY_KINDS } from "./memory_rules";

const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// "Your decisions": the review page's tools button and its dialog. Failures show as
// they come, including those of commands that are not there yet.
export function MemoryDialog({ feedbackCount, onChanged }: { feedbackCount: number; onChanged: () => void }) {
  const { t, lang } = useI18n();
  const en = lang === "en-US";
  const [open, set_open] = useState(false);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [tab, set_tab] = useState<"memory" | "undo">("memory");
  const [memories, set_memories] = useState<Memory[]>([]);
  const [works, set_works] = useState<{ id: number; title: string }[]>([]);

  const load = async () => {
    set_busy(true);
    set_error("");
    try {
      const [m, w] = await Promise.all([
        list_classification_memories(), list_works(),
      ]);
      set_memories(list(m));
      set_works(list(w));
    } catch (failure) {
      set_error(String(failure));
    } finally {
      set_busy(false);
    }
  };

  const act = async (edit: MemoryEdit) => {
    set_busy(true);
    set_error("");
    try {
      await edit_classification_memory(edit);
    } catch (failure) {
      set_error(String(failure));
      set_busy(false);
      return;
    }
    set_busy(false);
    await load();
    onChanged();
  };

  return (
    <>
      <Button variant="secondary" testId="review-tools" onClick={() => { set_open(true); void load(); }}>{entry_label(feedbackCount, en)}</Button>
      <Dialog open={open} title={t("memory.decisions")} onClose={() => set_open(false)}>
        <Tabs
          label={t("memory.decisions")}
          value={tab}
          onChange={set_tab}
          items={[{ value: "memory", label: t("memory.classificationMemory") }, { value: "undo", label: t("memory.undoConfirmations") }]}
        />
        <p className="muted">
          {tab === "memory"
            ? t("memory.onlyExplicitAcceptance")
            : t("memory.undoRestoresSelected")}
        </p>
        {error && <p className="status-line status-line--error" role="alert">{error}</p>}
        {tab === "memory" && (memories.length === 0 ? <p>{t("memory.noClassificationMemories")}</p>
          : memories.map((m) => <MemoryCard key={`${m.id}:${m.updated_at}`} memory={m} works={works} busy={busy}
            onSave={(kind, work) => act(correction_args(m, kind, work))}
            onForget={() => act(forget_args(m))} />))}
        {tab === "undo" && <ReceiptList />}
      </Dialog>
    </>
  );
}

function MemoryCard({ memory, works, busy, onSave, onForget }: {
  memory: Memory; works: { id: number; title: string }[]; busy: boolean;
  onSave: (kind: string | null, work: number | null) => void; onForget: () => void;
}) {
  const { t, lang } = useI18n();
  const en = lang === "en-US";
  const [kind, set_kind] = useState<string>(memory.preferred_kind ?? "");
  const [work, set_work] = useState<string>(memory.preferred_work_id === null ? "" : String(memory.preferred_work_id));
  return (
    <article data-testid={`memory-${memory.id}`}>
      <h4>{memory.cue}</h4>
      <p>{t("memory.confirmedCorrectedRejected")}{t("common.colon")}{memory.accepted} / {memory.corrected} / {memory.rejected}</p>
      <Field label={t("memory.preferredCategory")}>
        <Select
          value={kind}
          onChange={set_kind}
          options={[{ value: "", label: kind_label(memory.suggested_kind, en) }, ...MEMORY_KINDS.map(([key, label]) => ({ value: key, label: t(label) }))]}
        />
      </Field>
      <Field label={t("memory.project")}>
        <Select
          value={work}
          onChange={set_work}
          options={[{ value: "", label: t("memory.temporary") }, ...works.map((w) => ({ value: String(w.id), label: w.title }))]}
        />
      </Field>
      <Button variant="danger" disabled={busy} onClick={onForget}>{t("memory.forgetMemory")}</Button>
      <Button disabled={busy} onClick={() => onSave(kind || null, work ? Number(work) : null)}>{t("memory.saveCorrection")}</Button>
    </article>
  );
}
