import { useCallback, useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { TextInput } from "../../components/TextInput";
import { brief_jobs, generate_brief, get_morning_brief } from "../../api/today";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { date_text, seconds_of } from "../../services/local_time";
import { useRefresh } from "../../services/refresh";
import { useStore } from "../../services/store";
import {
  brief_highlights, brief_lines, brief_warning, brief_windows, fact_label, type BriefRange, type BriefResult,
} from "./brief";

// Enough of the newest brief jobs to hold the one that wrote today's stored brief.
const BRIEF_JOBS = 10;

/** The secretary's daily brief: today's stored brief, and preparing one for a range. */
export function BriefCard() {
  const { t, lang, backend } = useI18n();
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
      const [stored, recent] = await Promise.all([
        get_morning_brief(today),
        brief_jobs(BRIEF_JOBS).catch(() => []),
      ]);
      const text = stored?.content ?? null;
      const known = recent.find((job) => {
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
        set_error(t("brief.chooseValidStartEnd"));
        return;
      }
      const reply = await generate_brief({
        date: date_text(seconds_of(now)), ...windows, locale: lang, force: content !== null,
      });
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
    result?.warning ? backend(result.warning) : null,
    t("brief.aiTemporarilyUnavailableLocal"),
  );

  return (
    <section className="card brief-card" data-testid="brief-card">
      <header className="card__head">
        <h3>
          <Button variant="ghost" className="card__toggle" aria-expanded={expanded} testId="brief-toggle" onClick={() => set_expanded(!expanded)}>
            {t("dashboard.briefLabel")}
          </Button>
        </h3>
      </header>
      {expanded && (
        <div className="brief-card__body">
          <div className="brief-card__toolbar">
            <Button variant="primary" testId="brief-prepare" disabled={busy} onClick={() => void prepare()}>
              {busy ? t("brief.preparingBrief") : t("brief.prepareDailyBrief")}
            </Button>
            <Button variant="ghost" testId="brief-sources-toggle" disabled={!result} onClick={() => set_sources_open(!sources_open)}>
              {t("brief.showSources")}
            </Button>
            <Field label={t("brief.rangeLabel")}>
              <Select
                value={range}
                testId="brief-range"
                onChange={(value) => set_range(value as BriefRange)}
                options={[
                  { value: "yesterday", label: t("brief.yesterday") },
                  { value: "7d", label: t("brief.last7Days") },
                  { value: "custom", label: t("brief.custom") },
                ]}
              />
            </Field>
            {range === "custom" && (
              <>
                <Field label={t("brief.start")}>
                  <TextInput type="date" value={custom_start} testId="brief-start" onChange={set_custom_start} />
                </Field>
                <Field label={t("brief.end")}>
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
                ? t("brief.youCanKeepWorking")
                : t("brief.prepareBriefReviewRecent")}
            </p>
          )}
          {lines.length > highlights.length && (
            <details data-testid="brief-all">
              <summary>{t("brief.readAllPoints", { count: lines.length })}</summary>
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
