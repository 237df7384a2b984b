import { useState } from "react";
import { Field } from "../../../components/Field";
import { Select } from "../../../components/Select";
import { Tabs } from "../../../components/Tabs";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { run_command } from "../../../services/commands";
import { useI18n } from "../../../services/i18n";
import { ReceiptList } from "./ReceiptList";
import { correction_args, entry_label, forget_args, kind_label, MEMORY_KINDS } from "./memory_rules";

interface Memory {
  id: number;
  cue: string;
  suggested_kind: string;
  preferred_kind: string | null;
  preferred_work_id: number | null;
  accepted: number;
  corrected: number;
  rejected: number;
  updated_at: number;
}

const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

// "Your decisions": the review page's tools button and its dialog. Failures show as
// they come, including those of commands that are not there yet.
export function MemoryDialog({ feedbackCount, onChanged }: { feedbackCount: number; onChanged: () => void }) {
  const { p, lang } = useI18n();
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
        run_command("list_classification_memories"), run_command("list_works", { status: null }),
      ]);
      set_memories(list(m));
      set_works(list(w));
    } catch (failure) {
      set_error(String(failure));
    } finally {
      set_busy(false);
    }
  };

  const act = async (cmd: string, args: Record<string, unknown>) => {
    set_busy(true);
    set_error("");
    try {
      await run_command(cmd, args);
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
      <Dialog open={open} title={p("您的决定", "Your decisions")} onClose={() => set_open(false)}>
        <Tabs
          label={p("您的决定", "Your decisions")}
          value={tab}
          onChange={set_tab}
          items={[{ value: "memory", label: p("分类记忆", "Classification memory") }, { value: "undo", label: p("撤销确认", "Undo confirmations") }]}
        />
        <p className="muted">
          {tab === "memory"
            ? p("确认和明确的分类纠正会影响偏好。暂缓、重复和已完成的事项不会被当作分类错误。可更正或忘记这些记忆。", "Only explicit acceptance and category corrections influence preferences. Deferring, duplicates and completed items do not count as category errors.")
            : p("撤销会还原该组确认前的记录、反馈和收件箱关联。已有后续修改的事项会受到保护，源文件始终保持原样。", "Undo restores the selected confirmation group, including feedback and inbox links. Later changes are protected; source files stay unchanged.")}
        </p>
        {error && <p className="status-line status-line--error" role="alert">{error}</p>}
        {tab === "memory" && (memories.length === 0 ? <p>{p("暂无分类记忆。", "No classification memories yet.")}</p>
          : memories.map((m) => <MemoryCard key={`${m.id}:${m.updated_at}`} memory={m} works={works} busy={busy}
            onSave={(kind, work) => act("edit_classification_memory", correction_args(m, kind, work))}
            onForget={() => act("edit_classification_memory", forget_args(m))} />))}
        {tab === "undo" && <ReceiptList />}
      </Dialog>
    </>
  );
}

function MemoryCard({ memory, works, busy, onSave, onForget }: {
  memory: Memory; works: { id: number; title: string }[]; busy: boolean;
  onSave: (kind: string | null, work: number | null) => void; onForget: () => void;
}) {
  const { p, lang } = useI18n();
  const en = lang === "en-US";
  const [kind, set_kind] = useState<string>(memory.preferred_kind ?? "");
  const [work, set_work] = useState<string>(memory.preferred_work_id === null ? "" : String(memory.preferred_work_id));
  return (
    <article data-testid={`memory-${memory.id}`}>
      <h4>{memory.cue}</h4>
      <p>{p("确认 / 纠正 / 判断有误", "Confirmed / corrected / rejected")}：{memory.accepted} / {memory.corrected} / {memory.rejected}</p>
      <Field label={p("偏好分类", "Preferred category")}>
        <Select
          value={kind}
          onChange={set_kind}
          options={[{ value: "", label: kind_label(memory.suggested_kind, en) }, ...MEMORY_KINDS.map(([key, zh, english]) => ({ value: key, label: en ? english : zh }))]}
        />
      </Field>
      <Field label={p("工作归属", "Project")}>
        <Select
          value={work}
          onChange={set_work}
          options={[{ value: "", label: p("临时事务", "Temporary") }, ...works.map((w) => ({ value: String(w.id), label: w.title }))]}
        />
      </Field>
      <Button variant="danger" disabled={busy} onClick={onForget}>{p("忘记此条记忆", "Forget this memory")}</Button>
      <Button disabled={busy} onClick={() => onSave(kind || null, work ? Number(work) : null)}>{p("保存纠正", "Save correction")}</Button>
    </article>
  );
}
