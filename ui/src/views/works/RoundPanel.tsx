import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { bump, useRefresh } from "../../services/refresh";
import { navigate_to } from "../../shell/events";

interface RoundStatus {
  scope: string;
  state: string;
  pending: number;
  epoch: number;
}

const READY: [string, string] = ["已有进展，可以分析下一步", "Ready for the next step"];
const STATE_LABELS: Record<string, [string, string]> = {
  ready: READY,
  running: ["秘书正在整理本轮内容", "This round is being prepared"],
  waiting_review: ["等待您处理本轮建议", "Waiting for your decisions"],
  waiting_progress: ["等待您推进事项", "Waiting for work to advance"],
};

// The secretary's rounds of one work, or of the scopes one proposal touches; a failing
// command shows its text as it came.
export function RoundPanel({ workId, proposalId, hasProgress = true }: { workId?: number; proposalId?: number; hasProgress?: boolean }) {
  const { p } = useI18n();
  const revision = useRefresh("global");
  const [rows, set_rows] = useState<RoundStatus[]>([]);
  const [error, set_error] = useState("");
  const [closing, set_closing] = useState<RoundStatus | null>(null);
  const [busy, set_busy] = useState(false);

  useEffect(() => {
    let current = true;
    set_error("");
    run_command("secretary_round_status", { workId: workId ?? null, proposalId: workId === undefined ? proposalId ?? null : null }).then(
      (value) => current && set_rows(Array.isArray(value) ? (value as RoundStatus[]) : []),
      (failure) => current && set_error((failure as Error).message),
    );
    return () => {
      current = false;
    };
  }, [workId, proposalId, revision]);

  const complete = async () => {
    if (!closing) return;
    set_busy(true);
    try {
      await run_command("complete_secretary_round", { scope: closing.scope, expectedEpoch: closing.epoch });
      set_closing(null);
      bump("proposals", "works", "brief");
      const next = closing.scope.startsWith("work:")
        ? run_command("start_workspace_work_draft", { workspaceId: null, workId: Number(closing.scope.slice(5)) })
        : run_command("run_analysis_now", { trigger: "manual" });
      await next;
    } catch (failure) {
      set_error((failure as Error).message);
    } finally {
      set_busy(false);
    }
  };

  // A project without any progress has nothing the next step could start from: its ready round says nothing.
  const shown = hasProgress ? rows : rows.filter((row) => row.state !== "ready");
  if (!error && shown.length === 0) return null;
  return (
    <div className="card round-panel" data-testid="round-panel">
      <h4>{p("秘书跟进节奏", "Secretary pace")}</h4>
      {error && <p className="field-error" role="status" data-testid="round-panel-status">{error}</p>}
      {shown.map((row) => {
        const label = STATE_LABELS[row.state] ?? READY;
        return (
          <div key={row.scope} className="row">
            <strong>{p(label[0], label[1])}</strong>
            <span className="muted">
              {p(
                "采用建议后，秘书会继续等待；您完成事项或记下进展后，再整理下一步。文件变化会留待下一轮分析。",
                "Accepting suggestions keeps them on hold. After you finish or record progress, the secretary can prepare the next step.",
              )}
            </span>
            {row.pending > 0 && workId !== undefined && (
              <Button variant="ghost" onClick={() => navigate_to({ view: "matters", section: "review", workId })}>
                {p("查看建议", "Review suggestions")} · {row.pending}
              </Button>
            )}
            {(row.state === "waiting_review" || row.state === "waiting_progress") && (
              <Button variant="secondary" onClick={() => set_closing(row)}>
                {p("本轮已完成", "This round is complete")}
              </Button>
            )}
          </div>
        );
      })}
      <Dialog
        open={closing !== null}
        title={p("完成本轮，并分析下一步？", "Finish this round?")}
        onClose={() => set_closing(null)}
        dismissible={!busy}
        footer={
          <>
            <Button variant="secondary" disabled={busy} onClick={() => set_closing(null)}>{p("继续等待", "Keep waiting")}</Button>
            <Button loading={busy} onClick={() => void complete()}>{p("完成并分析下一步", "Complete and analyse")}</Button>
          </>
        }
      >
        <p>
          {p(
            "本轮尚未处理的建议会保留在历史中，标记为“本轮已完成”。已采用的任务和日历保持原状态，不会删除任何文件或记录。",
            "Any undecided suggestions in this round will remain in history as completed. Accepted tasks and appointments keep their current status; no files or records will be deleted.",
          )}
        </p>
        <p>{p("确认后，秘书将结合积累的信息分析一次下一步。", "The secretary will use accumulated information for one new analysis.")}</p>
      </Dialog>
    </div>
  );
}
