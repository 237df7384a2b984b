import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  confirm_group, confirm_proposal, current_record, defer_proposal, delete_proposal, list_review_proposals, reject_proposal,
  resolve_proposal, restore_proposal, save_classification, undo_confirmation,
  type AiProposal, type ProposalApplyResult,
} from "../../api/confirmation";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { Checkbox } from "../../components/Checkbox";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { Tabs } from "../../components/Tabs";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { code_label } from "../../i18n/codes";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { bump, useRefresh } from "../../services/refresh";
import { navigate_to } from "../../shell/events";
import { MemoryDialog } from "../settings/memory/MemoryDialog";
import { RoundPanel } from "../works/RoundPanel";
import { ProposalFields, ProposalKindChooser, ProposalPreview } from "./ProposalFields";
import { Comparison, InsightTarget, type Snapshot } from "./ReviewParts";
import {
  classification_of, convert_payload_for_kind, display_status, editor_payload, filter_by_run, filter_by_status, group_blocker,
  has_inferred_time, in_scope, insight_problems, MAX_GROUP, merge_proposals, own_kind_payload, parse_payload, payload_of, proposal_summary,
  run_options, shown_error, trimmed_note, type Classification, type Expert,
} from "./proposal_review";

const STATUSES = ["all", "pending", "deferred", "confirmed", "resolved", "completed", "rejected", "superseded"];
// The statuses the review names with its own catalogue texts.
const REVIEW_STATUSES = ["pending", "deferred", "confirmed", "rejected", "superseded"];
const REASONS: [string, string, string][] = [
  ["unspecified", "暂不说明", "No reason"], ["wrong_category", "分类不对", "Wrong category"],
  ["misunderstood", "理解偏了", "Misunderstood my intent"], ["duplicate", "重复建议", "Duplicate suggestion"],
  ["already_done", "已经处理过", "Already handled"],
];
type Receipt = { text: string; result: ProposalApplyResult; undone?: boolean };

const now_seconds = () => Math.floor(Date.now() / 1000);
const pretty = (value: unknown) => JSON.stringify(value, null, 2);

/** The secretary's suggestions: read, adjust, defer, decline, confirm one or a group, resolve and delete. */
export function ReviewSection({ focusId, workId, runId }: { focusId?: number; workId?: number; runId?: number }) {
  const { t, p, lang } = useI18n();
  const en = lang === "en-US";
  const [proposals, set_proposals] = useState<AiProposal[]>([]);
  const [works, set_works] = useState<Work[]>([]);
  const [status, set_status] = useState("pending");
  const [run_filter, set_run_filter] = useState(runId !== undefined ? String(runId) : "all");
  const [runs, set_runs] = useState<{ ids: number[]; error: string }>({ ids: [], error: "" });
  const [selected_id, set_selected_id] = useState<number | null>(focusId ?? null);
  const [title, set_title] = useState("");
  const [editor, set_editor] = useState("");
  const [notes, set_notes] = useState<Record<number, string>>({});
  const [reason, set_reason] = useState("unspecified");
  const [group, set_group] = useState<Set<number>>(new Set());
  const [snapshots, set_snapshots] = useState<Record<number, Snapshot>>({});
  const [time_ok, set_time_ok] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [receipt, set_receipt] = useState<Receipt | null>(null);
  // What became of the last proposal declined or put off.
  const [decided, set_decided] = useState("");
  const [adjusting, set_adjusting] = useState(false);
  const [dialog, set_dialog] = useState<{ kind: "delete" | "resolve"; proposal: AiProposal; error: string } | null>(null);
  const [feedback_count, set_feedback_count] = useState(0);
  const [experts, set_experts] = useState<Expert[]>([]);
  const [insights, set_insights] = useState<{ id: number; title: string; expert_id: number | null }[] | null>(null);
  const [cls, set_cls] = useState<Classification | null>(null);
  const [status_repaired, set_status_repaired] = useState(false);
  // Each proposal's kind, operation and target as first seen, so a kind change can be undone.
  const loaded_as = useRef(new Map<number, Classification>());
  const focused = useRef(false);
  const revisions = [useRefresh("proposals"), useRefresh("analysis")];

  const load = useCallback(async () => {
    try {
      const [{ recent, pending }, work_list] = await Promise.all([
        list_review_proposals(now_seconds()), run_command("list_works", { status: null }) as Promise<Work[]>,
      ]);
      const merged = merge_proposals(recent, pending);
      set_proposals(merged);
      set_works(work_list);
      run_command("list_analysis_runs", { limit: 20 }).then(
        (list) => set_runs({ ids: (list as { id: number }[]).map((run) => run.id), error: "" }),
        (failure: Error) => set_runs({ ids: [], error: shown_error(failure.message) }),
      );
      // The statistics only label the tools button: without them it counts nothing.
      run_command("list_kol_experts").then((list) => set_experts(list as Expert[]), () => set_experts([]));
      run_command("list_kol_insights", { expertId: null }).then(
        (list) => set_insights(list as { id: number; title: string; expert_id: number | null }[]), () => set_insights(null));
      run_command("get_classification_memory_stats").then(
        (stats) => set_feedback_count(Number((stats as { feedback_count?: number }).feedback_count ?? 0)),
        () => set_feedback_count(0),
      );
      if (focusId && !focused.current) {
        focused.current = true;
        const target = merged.find((item) => item.id === focusId);
        if (target) set_status(display_status(target));
      }
    } catch (failure) {
      set_error(shown_error((failure as Error).message));
    }
  }, [focusId]);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => void load(), [load, ...revisions]);

  const considered = useMemo(() => in_scope(proposals, workId), [proposals, workId]);
  const visible = useMemo(() => filter_by_run(filter_by_status(considered, status), run_filter), [considered, status, run_filter]);
  const run_choices = useMemo(() => run_options(runs.ids, considered, workId, runId), [runs.ids, considered, workId, runId]);
  const current = visible.find((item) => item.id === selected_id) ?? visible[0] ?? null;
  const pending_visible = visible.filter((item) => item.status === "pending");
  const chosen = pending_visible.filter((item) => group.has(item.id));

  // The editor follows the open proposal as stored.
  useEffect(() => {
    set_title(current?.title ?? "");
    const opened = current ? editor_payload(current) : null;
    set_editor(opened ? pretty(opened.payload) : "");
    set_status_repaired(opened?.status_repaired ?? false);
    set_cls(current ? classification_of(current) : null);
    if (current && !loaded_as.current.has(current.id)) loaded_as.current.set(current.id, classification_of(current));
    set_reason("unspecified");
    set_time_ok(null);
  }, [current?.id, current?.updated_at]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => set_adjusting(false), [current?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const snapshot_key = (item: AiProposal) => `${item.kind}:${item.target_id}`;
  const load_snapshot = useCallback((item: AiProposal) => {
    const key = `${item.kind}:${item.target_id}`;
    set_snapshots((all) => ({ ...all, [item.id]: { key } }));
    current_record(item.id).then(
      (value) => set_snapshots((all) => ({ ...all, [item.id]: { key, value } })),
      (failure: Error) => set_snapshots((all) => ({ ...all, [item.id]: { key, error: shown_error(failure.message) } })),
    );
  }, []);
  useEffect(() => {
    if (!current || current.status !== "pending" || current.operation !== "update" || !current.target_id) return;
    const known = snapshots[current.id];
    if (!known || known.key !== snapshot_key(current)) load_snapshot(current);
  }, [current, snapshots, load_snapshot]);
  const loaded_token = (item: AiProposal): string | null => {
    const snap = snapshots[item.id];
    return snap && snap.key === snapshot_key(item) && snap.value ? snap.value.token : null;
  };

  const run = async (action: () => Promise<void>) => {
    set_busy(true);
    set_error("");
    set_decided("");
    try {
      await action();
    } catch (failure) {
      set_error(shown_error((failure as Error).message));
    } finally {
      set_busy(false);
      await load();
    }
  };

  const editor_json = (): Record<string, unknown> => {
    const payload = parse_payload(editor);
    if (!payload) throw new Error(t("aiReview.invalidJson"));
    return payload;
  };
  const open_cls = (item: AiProposal) => (cls && item.id === current?.id ? cls : classification_of(item));
  const save_open = async (item: AiProposal) => {
    const chosen = open_cls(item);
    const payload = own_kind_payload({ ...item, kind: chosen.kind }, editor_json(), title.trim());
    const saved = await save_classification(item, title.trim(), payload, chosen.kind, chosen.work_id);
    set_proposals((list) => list.map((entry) => (entry.id === saved.id ? saved : entry)));
    return saved;
  };
  // A kind change rebuilds the payload for the new kind from the editor's.
  const classify = (item: AiProposal, next: Classification) => {
    if (!cls) return;
    if (next.kind !== cls.kind) {
      const payload = parse_payload(editor);
      if (!payload) {
        set_error(t("aiReview.invalidJson"));
        return;
      }
      set_editor(pretty(convert_payload_for_kind({ ...item, kind: cls.kind }, payload, next.kind, title).payload));
      set_status_repaired(false);
    }
    set_cls(next);
  };
  const note_of = (item: AiProposal) => trimmed_note(notes[item.id]);
  const forget_note = (id: number) => set_notes(({ [id]: _gone, ...rest }) => rest);
  const announce_records = () => bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief");

  const confirm_open = (item: AiProposal) => run(async () => {
    const payload = editor_json();
    const chosen = open_cls(item);
    const inferred = has_inferred_time(payload);
    const ticked = inferred && time_ok === editor;
    const updating = chosen.operation === "update";
    if (updating && !loaded_token(item)) {
      throw new Error(p("请先读取原记录并核对变更，再确认更新。", "Load the original record before confirming."));
    }
    // What needs the user's eye opens the adjustment and stops there.
    if (inferred && !ticked) {
      set_adjusting(true);
      throw new Error(p("请单独勾选确认建议时间，或清除时间后再确认。", "Confirm the proposed time separately, or remove it before accepting."));
    }
    const summary = proposal_summary({ ...item, ...chosen, payload_json: JSON.stringify(payload) }, works, en, experts);
    if (summary.needs_attention && !summary.inferred) {
      set_adjusting(true);
      throw new Error(p("请核对项目或专家归属及缺少的信息。审阅内容仍保留。", "Check the project or expert and any missing information. Your edits are kept."));
    }
    if (chosen.kind === "kol_insight") {
      const [problem] = insight_problems(payload, chosen.operation, experts, en);
      if (problem) throw new Error(problem);
    }
    const saved = await save_open(item);
    const edited = own_kind_payload(saved, payload_of(saved), saved.title);
    if (ticked) edited.time_confirmation = "user_confirmed";
    const result = await confirm_proposal({
      id: saved.id, expectedUpdatedAt: saved.updated_at, editedPayload: edited, correctionNote: note_of(item),
      currentRecordToken: updating ? loaded_token(item) : null,
    });
    forget_note(item.id);
    set_receipt({ text: `${summary.action} · ${summary.scope}`, result });
    announce_records();
  });

  const confirm_selected = () => run(async () => {
    const blocker = group_blocker(chosen, works, (item) => loaded_token(item) !== null, en, experts);
    if (blocker) throw new Error(blocker);
    const items = [];
    for (const item of chosen) {
      const saved = item.id === current?.id
        ? await save_open(item)
        : await save_classification(item, item.title.trim(), own_kind_payload(item, payload_of(item), item.title.trim()));
      items.push({ id: saved.id, expectedUpdatedAt: saved.updated_at, correctionNote: note_of(item),
        currentRecordToken: item.operation === "update" ? loaded_token(item) : null });
    }
    const confirmation = await confirm_group(items);
    chosen.forEach((item) => forget_note(item.id));
    set_group(new Set());
    const first = confirmation.results[0];
    if (first) set_receipt({ text: p(`${confirmation.results.length} 条建议`, `${confirmation.results.length} suggestions`), result: first });
    announce_records();
  });

  const later = (item: AiProposal) => run(async () => {
    const saved = await save_open(item);
    await defer_proposal(saved, note_of(item));
    forget_note(item.id);
    set_decided(`${p("已留待稍后：", "Kept for later: ")}${item.title}`);
    bump("proposals", "inbox", "brief");
  });

  const decline = (item: AiProposal) => run(async () => {
    await reject_proposal(item, reason, note_of(item));
    forget_note(item.id);
    set_decided(`${p("已不采用这条建议：", "Suggestion declined: ")}${item.title}`);
    bump("proposals", "inbox", "brief");
  });

  const undo = (done: Receipt) => run(async () => {
    await undo_confirmation(done.result.receipt_id);
    set_receipt({ ...done, undone: true });
    announce_records();
  });

  const finish_dialog = async () => {
    if (!dialog) return;
    set_busy(true);
    try {
      if (dialog.kind === "delete") await delete_proposal(dialog.proposal);
      else await resolve_proposal(dialog.proposal);
      set_group((all) => new Set([...all].filter((id) => id !== dialog.proposal.id)));
      set_dialog(null);
      bump("works", "tasks", "waiting", "calendar", "inbox", "proposals", "brief", "analysis");
    } catch (failure) {
      set_dialog({ ...dialog, error: (failure as Error).message });
    } finally {
      set_busy(false);
    }
  };

  const counts = {
    pending: considered.filter((item) => display_status(item) === "pending").length,
    deferred: considered.filter((item) => display_status(item) === "deferred").length,
  };
  const status_text = (value: string) =>
    value === "resolved" ? p("已解决", "Resolved") : value === "completed" ? p("本轮已完成", "Round completed")
      : value === "all" ? t("aiReview.filterAll")
        : REVIEW_STATUSES.includes(value) ? t(`aiReview.status${value.charAt(0).toUpperCase()}${value.slice(1)}`) : code_label("proposal_status", value);
  const work_title = workId ? works.find((w) => w.id === workId)?.title : undefined;
  const position = current ? visible.findIndex((item) => item.id === current.id) : -1;
  const payload = parse_payload(editor);
  const summary = current ? proposal_summary({ ...current, ...(cls ?? {}), payload_json: editor || current.payload_json }, works, en, experts) : null;
  const queue_tab = status === "pending" || status === "deferred" ? status : "";
  const pick_tab = (tab: string) => {
    set_status(tab);
    set_run_filter("all");
    set_selected_id(null);
  };

  return (
    <section className="review-queue" data-testid="review-queue">
      <header className="review-queue__header">
        <div className="review-queue__titles">
          <h3>{workId ? `${p("当前项目的建议", "Suggestions for this project")} · ${work_title ?? ""}` : t("aiReview.title")}</h3>
          <p className="hint">{p("最近7天的记录，以及仍待处理的建议。先核对去向与变更，确认后才更新项目、事项或专家洞察。", "Recent 7 days and pending suggestions. Review the destination and changes; confirm to save.")}</p>
        </div>
        <div className="review-queue__tools">
          {workId !== undefined && (
            <Button kind="quiet" size="s" onClick={() => navigate_to({ view: "matters", section: "review" })}>{p("查看全部项目", "All projects")}</Button>
          )}
          <Button kind="secondary" size="s" icon="refresh" disabled={busy} onClick={() => void load()}>{p("刷新", "Refresh")}</Button>
          <MemoryDialog feedbackCount={feedback_count} onChanged={() => void load()} />
        </div>
      </header>
      <p className="hint">{t("aiReview.safetyNote")}</p>
      {error && <p className="field-error" role="alert" data-testid="review-error">{error}</p>}
      {receipt && (
        <div className="review-receipt" role="status" data-testid="review-receipt">
          <span>{receipt.undone ? p("已撤销，建议已回到待确认列表。", "Undone; suggestion returned for review.") : `${p("已保存：", "Saved: ")}${receipt.text}`}</span>
          {!receipt.undone && (
            <>
              <Button kind="quiet" size="s" onClick={() => navigate_to(receipt.result.kind, receipt.result.target_id)}>{p("查看去向", "View item")}</Button>
              <Button kind="quiet" size="s" disabled={busy} onClick={() => void undo(receipt)}>{p("撤销", "Undo")}</Button>
            </>
          )}
        </div>
      )}
      {decided && <p className="review-receipt" role="status" data-testid="review-decided">{decided}</p>}
      <div className="review-queue__bar">
        <Tabs label={p("审阅队列", "Review queue")} value={queue_tab} onChange={pick_tab} items={[
          { value: "pending", label: `${p("待确认", "To review")} (${counts.pending})`, testId: "review-tab-pending" },
          { value: "deferred", label: `${p("稍后处理", "For later")} (${counts.deferred})`, testId: "review-tab-deferred" },
        ]} />
        <details className="review-filters" open={status !== "pending" && status !== "deferred" ? true : undefined}>
          <summary>{p("筛选与历史", "Filter & history")}</summary>
          <div className="review-filters__fields">
            <Field label={p("状态", "Status")}>
              <Select value={status} testId="review-status-filter" onChange={(next) => { set_status(next); set_selected_id(null); }}
                options={STATUSES.map((value) => ({ value, label: status_text(value) }))} />
            </Field>
            <Field label={t("aiReview.filterRun")}>
              <Select value={run_filter} testId="review-run-filter" onChange={(next) => { set_run_filter(next); set_selected_id(null); }}
                options={[{ value: "all", label: t("aiReview.allRuns") }, ...run_choices.map((id) => ({ value: String(id), label: `#${id}` }))]} />
            </Field>
          </div>
          {runs.error && <p className="hint" role="status" data-testid="review-runs-error">{runs.error}</p>}
        </details>
      </div>
      {visible.length === 0 ? (
        <EmptyState title={t("aiReview.empty")} description={`${t("aiReview.lastSevenDays")} · ${t("aiReview.emptyHint")}`} />
      ) : (
        <div className="review-queue__body">
          <div className="review-queue__list">
            <h4>{p("待查看的安排", "Suggestions")} ({visible.length})</h4>
            {pending_visible.length > 1 && (
              <div className="review-group" data-testid="review-group">
                <strong>{p("一起处理相关建议", "Review related suggestions together")}</strong>
                <p className="hint">{p("勾选已查看的事项。所选建议会一起保存，可在“分类记忆与撤销”中一并撤销；需要修改时先在下方编辑该条目。", "Select only reviewed items. The group is saved atomically and can be undone together.")}</p>
                <Button size="s" disabled={busy || chosen.length === 0 || chosen.length > MAX_GROUP} onClick={() => void confirm_selected()}>
                  {p("确认所选", "Confirm selected")} ({chosen.length})
                </Button>
              </div>
            )}
            <ul className="review-rows">
              {visible.map((item) => (
                <li key={item.id} data-testid="review-row">
                  <ListRow
                    title={item.title}
                    meta={`${code_label("proposal_kind", item.kind)} · ${status_text(display_status(item))}${item.reason ? ` · ${item.reason}` : ""}`}
                    selected={item.id === current?.id}
                    onClick={() => set_selected_id(item.id)}
                  >
                    {item.status === "pending" && pending_visible.length > 1 && (
                      <Checkbox label={p("一起确认", "Confirm together")} checked={group.has(item.id)}
                        onChange={(checked) => set_group((all) => {
                          const next = new Set(all);
                          if (checked) next.add(item.id); else next.delete(item.id);
                          return next;
                        })} />
                    )}
                  </ListRow>
                </li>
              ))}
            </ul>
          </div>
          {current && summary && (
            <Card
              className="review-detail"
              testId="review-detail"
              level={4}
              title={current.title}
              subtitle={[code_label("proposal_kind", cls?.kind ?? current.kind), summary.action, summary.scope, summary.time].filter(Boolean).join(" · ")}
              actions={
                <div className="review-detail__nav">
                  <span className="hint">{t("aiReview.counter", { current: position + 1, total: visible.length })}</span>
                  <Button kind="quiet" size="s" disabled={position <= 0} onClick={() => set_selected_id(visible[position - 1]?.id ?? null)}>{t("aiReview.previous")}</Button>
                  <Button kind="quiet" size="s" disabled={position >= visible.length - 1} onClick={() => set_selected_id(visible[position + 1]?.id ?? null)}>{t("aiReview.next")}</Button>
                </div>
              }
            >
              {current.analysis_run_id !== null && <p className="hint">{t("aiReview.sourceRun", { id: current.analysis_run_id })}</p>}
              {current.status !== "resolved" && <RoundPanel proposalId={current.id} />}
              {current.reason && <p><strong>{t("aiReview.reason")}</strong> {current.reason}</p>}
              {current.status === "pending" ? (
                <>
                  {current.deferred_at !== null && (
                    <div className="review-deferred" data-testid="review-deferred">
                      <p>{p("这条建议已留待稍后。查看或恢复原建议都不会重新分析。", "This suggestion is kept for later. Viewing or restoring it does not run a new analysis.")}</p>
                      <Button kind="secondary" size="s" disabled={busy} onClick={() => void run(async () => {
                        await restore_proposal(current);
                        set_status("pending");
                        set_run_filter("all");
                        set_selected_id(current.id);
                        bump("proposals");
                      })}>{p("恢复到待确认", "Return to review queue")}</Button>
                    </div>
                  )}
                  {adjusting ? (
                    <div className="review-editor" data-testid="review-editor">
                      {cls && <ProposalKindChooser key={current.id} value={cls} loaded={loaded_as.current.get(current.id) ?? classification_of(current)}
                        works={works} onChange={(next) => classify(current, next)} />}
                      {status_repaired && <p className="hint" role="status">{t("scope.statusRepair")}</p>}
                      <Field label={t("aiReview.titleField")}>
                        <TextInput value={title} testId="review-title" onChange={set_title} />
                      </Field>
                      {cls?.kind === "kol_insight" && cls.operation === "update" && <InsightTarget insights={insights} targetId={cls.target_id} />}
                      {cls && <ProposalFields key={`${current.id}:${cls.kind}`} classification={cls} payload={payload} works={works} experts={experts}
                        onChange={(next) => set_editor(pretty(next))} />}
                      <details className="review-advanced">
                        <summary>{t("aiReview.advancedFields")}</summary>
                        <Field label={t("aiReview.payload")} hint={t("aiReview.advancedHint")}>
                          <TextArea rows={8} value={editor} testId="review-payload" onChange={set_editor} />
                        </Field>
                      </details>
                      <Button kind="quiet" size="s" disabled={busy} onClick={() => void run(async () => { await save_open(current); })}>{t("aiReview.saveDraft")}</Button>
                    </div>
                  ) : (
                    <div className="review-summary">
                      <strong>{t("aiReview.details")}</strong>
                      <ProposalPreview kind={cls?.kind ?? current.kind} payload={payload} works={works} experts={experts} />
                    </div>
                  )}
                  {cls?.operation === "update" && <Comparison proposal={current} snapshot={snapshots[current.id]} payload={payload} works={works}
                    onRefresh={() => load_snapshot(current)} />}
                  {has_inferred_time(payload ?? {}) && (
                    <Checkbox checked={time_ok === editor} testId="review-time-ok" onChange={(checked) => set_time_ok(checked ? editor : null)}
                      label={p("我确认采用上面列出的建议时间。", "I confirm the proposed time shown above.")} />
                  )}
                  <Field label={p("补充一句意见或纠正（可选）", "Add a correction or direction (optional)")}
                    hint={p("随本次确认、暂缓或不采用一并保存，作为下次处理这件事的依据。", "Saved with your decision and used in the next analysis of this item.")}>
                    <TextArea rows={2} value={notes[current.id] ?? ""} testId="review-note" onChange={(next) => set_notes((all) => ({ ...all, [current.id]: next }))} />
                  </Field>
                  <p className="hint">{p("以上是待确认的变更，确认后才保存，也可以撤销。", "These are proposed changes. Confirm to save; you can undo afterward.")}</p>
                  <div className="review-actions">
                    <Button disabled={busy} testId="review-confirm" onClick={() => void confirm_open(current)}>
                      {(cls?.operation ?? current.operation) === "update" ? p("确认更新", "Confirm update") : t("aiReview.confirm")}
                    </Button>
                    <Button kind="secondary" disabled={busy} testId="review-adjust" onClick={() => set_adjusting(!adjusting)}>
                      {adjusting ? p("收起调整", "Back to preview") : p("调整", "Adjust")}
                    </Button>
                    <Button kind="secondary" disabled={busy} testId="review-later" onClick={() => void later(current)}>
                      {current.deferred_at ? p("继续留待稍后", "Keep for later") : p("稍后", "Later")}
                    </Button>
                  </div>
                  <fieldset className="review-reject">
                    <legend>{p("这条建议不需要采用", "Do not use this suggestion")}</legend>
                    <Field label={p("原因", "Reason")}>
                      <Select value={reason} testId="review-reason" onChange={set_reason}
                        options={REASONS.map(([code, zh, eng]) => ({ value: code, label: p(zh, eng) }))} />
                    </Field>
                    <Button kind="danger" disabled={busy} testId="review-reject" onClick={() => void decline(current)}>{p("不采用这条建议", "Decline suggestion")}</Button>
                  </fieldset>
                </>
              ) : (
                <>
                  <p className="hint">{current.status === "resolved" ? p("已解决，留作历史记录。秘书不再跟进这条洞察。", "Resolved and kept as history. The secretary no longer follows this insight.")
                    : current.status === "completed" ? p("本轮审阅已结束，已采用事项仍保留各自的完成状态。", "This round is over; the items it created keep their own status.") : t("aiReview.readOnly")}</p>
                  <Button kind="quiet" size="s" onClick={() => set_adjusting(!adjusting)}>{adjusting ? p("收起详情", "Hide details") : p("查看详情", "View details")}</Button>
                  {adjusting && <ProposalPreview kind={current.kind} payload={payload_of(current)} works={works} experts={experts} />}
                  {current.status === "confirmed" && (
                    <Button kind="secondary" size="s" disabled={busy} onClick={() => set_dialog({ kind: "resolve", proposal: current, error: "" })}>
                      {p("这条洞察已解决", "This insight is resolved")}
                    </Button>
                  )}
                </>
              )}
              <div className="review-detail__foot">
                <Button kind="quiet" size="s" disabled={busy} onClick={() => set_dialog({ kind: "delete", proposal: current, error: "" })}>{p("删除记录", "Delete record")}</Button>
              </div>
            </Card>
          )}
        </div>
      )}
      <Dialog open={dialog !== null} onClose={() => set_dialog(null)}
        title={dialog?.kind === "resolve" ? p("将这条洞察标记为已解决？", "Mark this insight as resolved?") : p("删除这条审阅记录？", "Delete this review record?")}
        footer={<>
          <Button kind="secondary" onClick={() => set_dialog(null)}>{p("取消", "Cancel")}</Button>
          <Button kind={dialog?.kind === "delete" ? "danger" : "primary"} disabled={busy} onClick={() => void finish_dialog()}>
            {dialog?.kind === "resolve" ? p("确认已解决", "Mark resolved") : p("确认删除", "Delete record")}
          </Button>
        </>}>
        <p className="record-preview__title">{dialog?.proposal.title}</p>
        {dialog?.kind === "resolve" ? (
          <p>{p("这条洞察会保留在历史中，后续项目分析不再将它视为待解决问题。关联的任务或等待事项将同步完成；其他记录和原始文件保持原样。",
            "This insight stays in the history and later analyses no longer treat it as open. Linked tasks or waiting items are completed too; other records and files stay as they are.")}</p>
        ) : (
          <p>{p("这条记录将从审阅列表移除，秘书不再跟进。已采用生成的任务、等待事项和日历会保留。项目及原始工作文件保持原样。",
            "This record leaves the review list and the secretary stops following it. Tasks, waiting items and events it created stay; projects and files are unchanged.")}</p>
        )}
        {dialog?.error && <p className="field-error" role="alert">{dialog.error}</p>}
      </Dialog>
    </section>
  );
}
