import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  confirm_group, confirm_proposal, current_record, defer_proposal, delete_proposal, list_review_proposals, reject_proposal,
  resolve_proposal, restore_proposal, save_classification, undo_confirmation,
  type AiProposal, type CurrentRecord, type ProposalApplyResult,
} from "../../api/confirmation";
import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { bump, useRefresh } from "../../services/refresh";
import { navigate_to } from "../../shell/events";
import { MemoryDialog } from "../settings/memory/MemoryDialog";
import { RoundPanel } from "../works/RoundPanel";
import { ProposalFields, ProposalKindChooser } from "./ProposalFields";
import {
  changed_fields, classification_of, convert_payload_for_kind, display_status, editor_payload, filter_by_run, filter_by_status, group_blocker,
  has_inferred_time, in_scope, insight_problems, MAX_GROUP, merge_proposals, own_kind_payload, parse_payload, payload_of, proposal_summary,
  run_options, shown_error, trimmed_note, type Classification, type Expert,
} from "./proposal_review";

const STATUSES = ["all", "pending", "deferred", "confirmed", "resolved", "completed", "rejected", "superseded"];
const REASONS: [string, string, string][] = [
  ["unspecified", "暂不说明", "No reason"], ["wrong_category", "分类不对", "Wrong category"],
  ["misunderstood", "理解偏了", "Misunderstood my intent"], ["duplicate", "重复建议", "Duplicate suggestion"],
  ["already_done", "已经处理过", "Already handled"],
];
type Snapshot = { value?: CurrentRecord | null; error?: string; key: string };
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
    if (inferred && !ticked) {
      throw new Error(p("请单独勾选确认建议时间，或清除时间后再确认。", "Confirm the proposed time separately, or remove it before accepting."));
    }
    const summary = proposal_summary({ ...item, ...chosen, payload_json: JSON.stringify(payload) }, works, en, experts);
    if (summary.needs_attention && !summary.inferred) {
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
    bump("proposals", "inbox", "brief");
  });

  const decline = (item: AiProposal) => run(async () => {
    await reject_proposal(item, reason, note_of(item));
    forget_note(item.id);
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
      : value === "all" ? t("aiReview.filterAll") : t(`aiReview.status${value.charAt(0).toUpperCase()}${value.slice(1)}`);
  const work_title = workId ? works.find((w) => w.id === workId)?.title : undefined;

  return (
    <section className="review-queue" data-testid="review-queue">
      <header className="review-queue__header">
        <h3>{workId ? `${p("当前项目的建议", "Suggestions for this project")} · ${work_title ?? ""}` : p("秘书准备的建议", "Suggestions for your decision")}</h3>
        <p className="muted">{p("最近7天的记录，以及仍待处理的建议。先核对去向与变更，确认后才更新项目、事项或专家洞察。", "Recent 7 days and pending suggestions. Review the destination and changes; confirm to save.")}</p>
        <Button variant="ghost" disabled={busy} onClick={() => void load()}>{p("刷新", "Refresh")}</Button>
        <MemoryDialog feedbackCount={feedback_count} onChanged={() => void load()} />
      </header>
      {error && <p className="form-error" role="alert" data-testid="review-error">{error}</p>}
      {receipt && (
        <div className="review-receipt" data-testid="review-receipt">
          {receipt.undone ? p("已撤销，建议已回到待确认列表。", "Undone; suggestion returned for review.") : `${p("已保存：", "Saved: ")}${receipt.text}`}
          {!receipt.undone && (
            <>
              <Button variant="ghost" onClick={() => navigate_to(receipt.result.kind, receipt.result.target_id)}>{p("查看去向", "View item")}</Button>
              <Button variant="ghost" disabled={busy} onClick={() => void undo(receipt)}>{p("撤销", "Undo")}</Button>
            </>
          )}
        </div>
      )}
      <div className="tabs" role="tablist">
        {(["pending", "deferred"] as const).map((tab) => (
          <button key={tab} type="button" role="tab" aria-selected={status === tab} className={status === tab ? "tab is-active" : "tab"}
            onClick={() => { set_status(tab); set_run_filter("all"); set_selected_id(null); }}>
            {tab === "pending" ? p("待确认", "To review") : p("稍后处理", "For later")} ({counts[tab]})
          </button>
        ))}
        <label>
          {p("筛选与历史", "Filter & history")}{" "}
          <select value={status} onChange={(event) => { set_status(event.target.value); set_selected_id(null); }}>
            {STATUSES.map((value) => <option key={value} value={value}>{status_text(value)}</option>)}
          </select>
        </label>
        <label>
          {t("aiReview.filterRun")}{" "}
          <select value={run_filter} data-testid="review-run-filter" onChange={(event) => { set_run_filter(event.target.value); set_selected_id(null); }}>
            <option value="all">{t("aiReview.allRuns")}</option>
            {run_choices.map((id) => <option key={id} value={String(id)}>#{id}</option>)}
          </select>
        </label>
        {runs.error && <span className="muted" role="status" data-testid="review-runs-error">{runs.error}</span>}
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
                <p className="muted">{p("勾选已查看的事项。所选建议会一起保存，可在“分类记忆与撤销”中一并撤销；需要修改时先在下方编辑该条目。", "Select only reviewed items. The group is saved atomically and can be undone together.")}</p>
                <Button disabled={busy || chosen.length === 0 || chosen.length > MAX_GROUP} onClick={() => void confirm_selected()}>
                  {p("确认所选", "Confirm selected")} ({chosen.length})
                </Button>
              </div>
            )}
            <ul>
              {visible.map((item) => (
                <li key={item.id} data-testid="review-row" className={item.id === current?.id ? "is-selected" : ""}>
                  {item.status === "pending" && pending_visible.length > 1 && (
                    <input type="checkbox" aria-label={item.title} checked={group.has(item.id)}
                      onChange={(event) => set_group((all) => {
                        const next = new Set(all);
                        if (event.target.checked) next.add(item.id); else next.delete(item.id);
                        return next;
                      })} />
                  )}
                  <button type="button" className="link" onClick={() => set_selected_id(item.id)}>
                    {item.title} · {t(`proposal.kind.${item.kind}`)}{item.reason ? ` · ${item.reason}` : ""}
                  </button>
                  <span className="muted"> {status_text(display_status(item))}</span>
                </li>
              ))}
            </ul>
          </div>
          {current && (
            <article className="review-detail" data-testid="review-detail">
              <h4>{t(`proposal.kind.${current.kind}`)} · {proposal_summary(current, works, en).action} · {proposal_summary(current, works, en).scope}</h4>
              {current.status !== "resolved" && <RoundPanel proposalId={current.id} />}
              {current.reason && <p><strong>{t("aiReview.reason")}</strong> {current.reason}</p>}
              {current.status === "pending" ? (
                <>
                  {cls && <ProposalKindChooser key={current.id} value={cls} loaded={loaded_as.current.get(current.id) ?? classification_of(current)}
                    works={works} onChange={(next) => classify(current, next)} />}
                  {status_repaired && <p className="muted" role="status">{t("scope.statusRepair")}</p>}
                  <label>{t("aiReview.titleField")} <input value={title} onChange={(event) => set_title(event.target.value)} /></label>
                  {cls?.kind === "kol_insight" && cls.operation === "update" && (
                    <InsightTarget insights={insights} targetId={cls.target_id} />
                  )}
                  {cls && <ProposalFields key={`${current.id}:${cls.kind}`} classification={cls} payload={parse_payload(editor)} works={works} experts={experts}
                    onChange={(next) => set_editor(pretty(next))} />}
                  <label>{t("aiReview.advancedFields")}
                    <textarea rows={8} value={editor} onChange={(event) => set_editor(event.target.value)} aria-label={t("aiReview.payload")} />
                  </label>
                  {cls?.operation === "update" && <Comparison proposal={current} snapshot={snapshots[current.id]} payload={parse_payload(editor)}
                    onRefresh={() => load_snapshot(current)} />}
                  {has_inferred_time(parse_payload(editor) ?? {}) && (
                    <label><input type="checkbox" checked={time_ok === editor} onChange={(event) => set_time_ok(event.target.checked ? editor : null)} />
                      {p("我确认采用上面列出的建议时间。", "I confirm the proposed time shown above.")}</label>
                  )}
                  <label>{p("补充一句意见或纠正（可选）", "Add a correction or direction (optional)")}
                    <textarea rows={2} aria-label={p("补充一句意见或纠正（可选）", "Add a correction or direction (optional)")} value={notes[current.id] ?? ""} onChange={(event) => set_notes((all) => ({ ...all, [current.id]: event.target.value }))} />
                  </label>
                  <p className="muted">{p("随本次确认、暂缓或不采用一并保存，作为下次处理这件事的依据。", "Saved with your decision and used in the next analysis of this item.")}</p>
                  <p className="muted">{p("以上是待确认的变更，确认后才保存，也可以撤销。", "These are proposed changes. Confirm to save; you can undo afterward.")}</p>
                  <div className="actions">
                    <Button disabled={busy} onClick={() => void confirm_open(current)}>{t("aiReview.confirm")}</Button>
                    <Button variant="secondary" disabled={busy} onClick={() => void later(current)}>
                      {current.deferred_at ? p("继续留待稍后", "Keep for later") : p("稍后", "Later")}
                    </Button>
                    <Button variant="ghost" disabled={busy} onClick={() => void run(async () => { await save_open(current); })}>{t("aiReview.saveDraft")}</Button>
                    {current.deferred_at !== null && (
                      <Button variant="ghost" disabled={busy} onClick={() => void run(async () => {
                        await restore_proposal(current);
                        set_status("pending");
                        set_selected_id(current.id);
                        bump("proposals");
                      })}>{p("恢复到待确认", "Return to review queue")}</Button>
                    )}
                  </div>
                  <fieldset className="review-reject">
                    <legend>{p("这条建议不需要采用", "Do not use this suggestion")}</legend>
                    <select value={reason} onChange={(event) => set_reason(event.target.value)} aria-label={p("原因", "Reason")}>
                      {REASONS.map(([code, zh, eng]) => <option key={code} value={code}>{p(zh, eng)}</option>)}
                    </select>
                    <Button variant="danger" disabled={busy} onClick={() => void decline(current)}>{p("不采用这条建议", "Decline suggestion")}</Button>
                  </fieldset>
                </>
              ) : (
                <>
                  <p>{current.title}</p>
                  <p className="muted">{current.status === "resolved" ? "已解决，留作历史记录。秘书不再跟进这条洞察。"
                    : current.status === "completed" ? "本轮审阅已结束，已采用事项仍保留各自的完成状态。" : t("aiReview.readOnly")}</p>
                  {current.status === "confirmed" && (
                    <Button variant="secondary" disabled={busy} onClick={() => set_dialog({ kind: "resolve", proposal: current, error: "" })}>
                      {p("这条洞察已解决", "This insight is resolved")}
                    </Button>
                  )}
                </>
              )}
              <Button variant="ghost" disabled={busy} onClick={() => set_dialog({ kind: "delete", proposal: current, error: "" })}>{p("删除记录", "Delete record")}</Button>
            </article>
          )}
        </div>
      )}
      <Dialog open={dialog !== null} onClose={() => set_dialog(null)}
        title={dialog?.kind === "resolve" ? p("将这条洞察标记为已解决？", "Mark this insight as resolved?") : p("删除这条审阅记录？", "Delete this review record?")}
        footer={<>
          <Button variant="ghost" onClick={() => set_dialog(null)}>{p("取消", "Cancel")}</Button>
          <Button variant={dialog?.kind === "delete" ? "danger" : "primary"} disabled={busy} onClick={() => void finish_dialog()}>
            {dialog?.kind === "resolve" ? p("确认已解决", "Mark resolved") : p("确认删除", "Delete record")}
          </Button>
        </>}>
        <p>{dialog?.proposal.title}</p>
        {dialog?.kind === "resolve" ? (
          <p>{p("这条洞察会保留在历史中，后续项目分析不再将它视为待解决问题。关联的任务或等待事项将同步完成；其他记录和原始文件保持原样。",
            "This insight stays in the history and later analyses no longer treat it as open. Linked tasks or waiting items are completed too; other records and files stay as they are.")}</p>
        ) : (
          <p>{p("这条记录将从审阅列表移除，秘书不再跟进。已采用生成的任务、等待事项和日历会保留。项目及原始工作文件保持原样。",
            "This record leaves the review list and the secretary stops following it. Tasks, waiting items and events it created stay; projects and files are unchanged.")}</p>
        )}
        {dialog?.error && <p className="form-error" role="alert">{dialog.error}</p>}
      </Dialog>
    </section>
  );
}

/** The insight an update rewrites, or that it is gone. */
function InsightTarget({ insights, targetId }: { insights: { id: number; title: string; expert_id: number | null }[] | null; targetId: number | null }) {
  const { p } = useI18n();
  const target = insights?.find((insight) => insight.id === targetId);
  if (insights === null) return null;
  if (!target) return <p className="form-error">{p("原洞察不可用，请刷新后再确认", "The original insight is unavailable; refresh before confirming")}</p>;
  return (
    <p>{p("将修改的洞察：", "Updating insight: ")}{target.title}{" "}
      <button type="button" className="link" onClick={() => navigate_to("expert", target.expert_id)}>{p("查看原内容", "View original")}</button>
    </p>
  );
}

function shown_value(value: unknown): string {
  if (value === null || value === undefined || value === "") return "—";
  return typeof value === "string" ? value : JSON.stringify(value);
}

/** The record as it is now beside what the update proposes. */
function Comparison({ proposal, snapshot, payload, onRefresh }: {
  proposal: AiProposal; snapshot?: Snapshot; payload: Record<string, unknown> | null; onRefresh: () => void;
}) {
  const { p } = useI18n();
  if (!snapshot || (snapshot.value === undefined && !snapshot.error)) return <p className="muted">{p("正在读取当前内容…", "Reading the current record…")}</p>;
  if (snapshot.error) return <p className="form-error">{snapshot.error}</p>;
  if (!snapshot.value) return <p className="form-error">{p("原记录已不可用，请刷新后再核对。", "The original record is unavailable; refresh and review again.")}</p>;
  const rows = changed_fields(proposal, payload ?? {}, snapshot.value.record);
  return (
    <div className="review-compare" data-testid="review-compare">
      <strong>{p("这次将修改", "This will change")}</strong>
      {rows.length === 0 ? <p className="muted">{p("已对照的字段与当前内容一致，可展开下方详情核对其他安排。", "The compared fields match the current record.")}</p> : (
        <table>
          <thead><tr><th /><th>{p("目前", "Current")}</th><th>{p("拟更新为", "Proposed")}</th></tr></thead>
          <tbody>{rows.map((row) => <tr key={row.field}><td>{row.field}</td><td>{shown_value(row.current)}</td><td>{shown_value(row.proposed)}</td></tr>)}</tbody>
        </table>
      )}
      <button type="button" className="link" onClick={onRefresh}>{p("刷新原记录", "Refresh original")}</button>
    </div>
  );
}
