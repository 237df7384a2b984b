import { useCallback, useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextInput } from "../../components/TextInput";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";
import { jobs, run_job } from "../../services/jobs";
import { date_text, seconds_of } from "../../services/local_time";
import { useRefresh } from "../../services/refresh";
import { useStore } from "../../services/store";
import {
  brief_highlights, brief_lines, brief_warning, brief_windows, fact_label, type BriefRange, type BriefResult, type DailyBrief,
} from "./brief";

/** The secretary's daily brief: today's stored brief, and preparing one for a range. */
export function BriefCard() {
  const { p, lang } = useI18n();
  const [content, set_content] = useState<string | null>(null);
  const [result, set_result] = useState<BriefResult | null>(null);
  const [range, set_range] = useState<BriefRange>("yesterday");
  const [custom_start, set_custom_start] = useState("");
  const [custom_end, set_custom_end] = useState("");
  const [expanded, set_expanded] = useState(false);
  const [sources_open, set_sources_open] = useState(false);
  const [preparing, set_preparing] = useState(false);
  const [error, set_error] = useState("");
  const job_list = useStore(jobs);
  const revisions = [useRefresh("global"), useRefresh("brief"), useRefresh("workspace")];
  const busy = preparing || job_list.some((job) => job.command === "generate_brief" && job.status === "running");

  const load = useCallback(async () => {
    const today = date_text(seconds_of(new Date()));
    try {
      const stored = (await run_command("get_morning_brief", { date: today })) as DailyBrief | null;
      const text = stored?.content ?? null;
      const known = jobs.get().find((job) => {
        const value = job.result as BriefResult | null;
        return job.command === "generate_brief" && job.status === "completed" && job.args.date === today
          && value !== null && value.content === text;
      });
      set_content(text);
      set_result(known ? (known.result as BriefResult) : null);
    } catch {
      set_content(null);
      set_result(null);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, ...revisions]);

  const prepare = async () => {
    if (busy) return;
    set_preparing(true);
    set_expanded(true);
    set_error("");
    try {
      const now = new Date();
      const windows = brief_windows(range, now, custom_start, custom_end);
      if (!windows) {
        set_error(p("请选择有效的起止日期，开始日期不能晚于结束日期。", "Choose a valid start and end date."));
        return;
      }
      const reply = (await run_job("generate_brief", {
        date: date_text(seconds_of(now)), ...windows, locale: lang, force: content !== null,
      })) as BriefResult;
      set_result(reply);
      set_content(reply.content);
      set_sources_open(false);
    } catch (failure) {
      set_error(typeof failure === "string" ? failure : (failure as Error).message);
    } finally {
      set_preparing(false);
    }
  };

  const lines = content ? brief_lines(content) : [];
  const highlights = brief_highlights(lines);
  const warning = brief_warning(
    result?.warning,
    p("AI 服务暂时不可用，本次已自动展示本地摘要。稍后重新生成即可。", "AI is temporarily unavailable. A local summary is shown; regenerate later."),
  );

  return (
    <section className="card brief-card" data-testid="brief-card">
      <header className="card__head">
        <h3>
          <Button variant="ghost" className="card__toggle" aria-expanded={expanded} testId="brief-toggle" onClick={() => set_expanded(!expanded)}>
            {p("秘书简报", "Secretary brief")}
          </Button>
        </h3>
      </header>
      {expanded && (
        <div className="brief-card__body">
          <div className="brief-card__toolbar">
            <Button variant="primary" testId="brief-prepare" disabled={busy} onClick={() => void prepare()}>
              {busy ? p("简报整理中…", "Preparing brief…") : p("整理每日简报", "Prepare daily brief")}
            </Button>
            <Button variant="ghost" testId="brief-sources-toggle" disabled={!result} onClick={() => set_sources_open(!sources_open)}>
              {p("查看来源", "Show sources")}
            </Button>
            <Field label={p("范围", "Range")}>
              <Select
                value={range}
                testId="brief-range"
                onChange={(value) => set_range(value as BriefRange)}
                options={[
                  { value: "yesterday", label: p("昨天", "Yesterday") },
                  { value: "7d", label: p("过去 7 天", "Last 7 days") },
                  { value: "custom", label: p("自定义", "Custom") },
                ]}
              />
            </Field>
            {range === "custom" && (
              <>
                <Field label={p("开始日期", "Start date")}>
                  <TextInput type="date" value={custom_start} testId="brief-start" onChange={set_custom_start} />
                </Field>
                <Field label={p("结束日期", "End date")}>
                  <TextInput type="date" value={custom_end} testId="brief-end" onChange={set_custom_end} />
                </Field>
              </>
            )}
          </div>
          {highlights.length > 0 ? (
            <ul className="brief-card__lines" data-testid="brief-highlights">
              {highlights.map((line, index) => (
                <li key={index} title={line}>{line}</li>
              ))}
            </ul>
          ) : (
            <p className="hint" data-testid="brief-empty">
              {busy
                ? p("简报正在整理，您可以继续处理其他事项。", "You can keep working while your brief is prepared.")
                : p("点击“整理每日简报”，查看近期进展和今天的安排。", "Prepare a brief to review recent progress and today’s arrangements.")}
            </p>
          )}
          {lines.length > highlights.length && (
            <details data-testid="brief-all">
              <summary>{p(`查看全部 ${lines.length} 条`, `Read all ${lines.length} points`)}</summary>
              <ul className="brief-card__lines">
                {lines.map((line, index) => (
                  <li key={index}>{line}</li>
                ))}
              </ul>
            </details>
          )}
          {warning && <p className="hint" data-testid="brief-warning">{warning}</p>}
          {error && <p className="field-error" role="alert" data-testid="brief-error">{error}</p>}
          {sources_open && result && (
            <ul className="brief-card__sources" data-testid="brief-sources">
              {result.source_preview.slice(0, 5).map((fact, index) => (
                <li key={index}>{fact_label(fact)}</li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}
