import { useCallback, useEffect, useRef, useState } from "react";
import {
  get_ai_efficiency_stats, get_analysis_schedule, list_analysis_runs, run_analysis_now, save_analysis_schedule,
  type AnalysisRun, type AnalysisSchedule, type EfficiencyStats,
} from "../../../api/analysis";
import { Button } from "../../../components/Button";
import { Checkbox } from "../../../components/Checkbox";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { code_label } from "../../../services/codes";
import { SectionStatus } from "../../../components/SectionStatus";
import { error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { useSection } from "../../../components/use_section";
import { CoveragePanel, RunRetry, SavedAnswerPanel } from "../../../components/RunPanels";

const two = (n: number) => String(n).padStart(2, "0");

/**
 * Settings: the analysis schedule, a manual run, reuse figures and the recent runs; `openRun`
 * (a run the task centre pointed at) is opened and scrolled to.
 */
export function ScheduleSection({ openRun }: { openRun?: number } = {}) {
  const { t, lang, backend } = useI18n();
  const [schedule, set_schedule] = useState<AnalysisSchedule | null>(null);
  const [runs, set_runs] = useState<AnalysisRun[]>([]);
  const [stats, set_stats] = useState<EfficiencyStats | null>(null);
  const [opened, set_opened] = useState<number | null>(openRun ?? null);
  const [notice, set_notice] = useState("");
  const { alive, busy, failure, set_failure, act } = useSection();
  const loaded = useRef(false);

  const load = useCallback(async () => {
    get_ai_efficiency_stats().then((value) => { if (alive.current) set_stats(value); }, () => {});
    try {
      const next = await get_analysis_schedule();
      if (alive.current) set_schedule(next);
      const list = await list_analysis_runs(5);
      if (alive.current) set_runs(list);
    } catch (reason) {
      if (alive.current) set_failure(error_text(reason));
    }
  }, [alive, set_failure]);

  useEffect(() => {
    alive.current = true;
    if (!loaded.current) {
      loaded.current = true;
      void load();
    }
    return () => { alive.current = false; };
  }, [alive, load]);

  useEffect(() => {
    if (openRun === undefined) return;
    set_opened(openRun);
    document.getElementById("schedule")?.scrollIntoView({ block: "start" });
  }, [openRun, runs.length]);

  const run_now = () => act(async () => {
    set_notice("");
    try {
      const id = await run_analysis_now();
      if (alive.current) set_notice(`${t("settings.analysisStarted")} #${String(id)}`);
    } finally {
      await load();
    }
  });

  const retried = async (id: unknown) => {
    if (alive.current) set_notice(`${t("settings.analysisStarted")} #${String(id)}`);
    await load();
  };

  // A retry shown by its run: opened in the list, which is read again when it is not there yet.
  const open_run = (id: number) => {
    set_opened(id);
    if (!runs.some((run) => run.id === id)) void load();
  };

  const save = () => act(async () => {
    if (!schedule) return;
    set_notice("");
    const stored = await save_analysis_schedule(schedule);
    if (alive.current) {
      set_schedule(stored);
      set_notice(t("settings.scheduleSaved"));
    }
  });

  const edit = (change: Partial<AnalysisSchedule>) => set_schedule((current) => (current ? { ...current, ...change } : current));
  const number = new Intl.NumberFormat(lang);

  return (
    <section id="schedule" className="settings-section" data-testid="settings-schedule">
      <h3>{t("settings.analysisSchedule")}</h3>
      <p className="hint">{t("settings.analysisScheduleHint")}</p>
      <Button loading={busy} onClick={() => void run_now()} testId="settings-run-analysis">{t("settings.runAnalysisNow")}</Button>
      <SectionStatus failure={failure} notice={notice} />
      {schedule && (
        <div className="settings-form">
          <div className="settings-form__row">
            <Checkbox checked={schedule.enabled} onChange={(enabled) => edit({ enabled })} label={t("settings.analysisEnabled")} />
            <Field label={t("settings.intervalMinutes")}>
              <TextInput className="number-field" type="number" min={30} max={1440} step={30} value={String(schedule.interval_minutes)} testId="schedule-interval"
                onChange={(value) => edit({ interval_minutes: Number(value) })} />
            </Field>
          </div>
          <div className="settings-form__row">
            <Checkbox checked={schedule.daily_enabled} onChange={(daily_enabled) => edit({ daily_enabled })} label={t("settings.dailyAnalysis")} />
            <Field label={t("settings.dailyTime")}>
              <TextInput type="time" value={`${two(schedule.daily_hour)}:${two(schedule.daily_minute)}`}
                onChange={(value) => {
                  const [hour, minute] = value.split(":");
                  edit({ daily_hour: Number(hour), daily_minute: Number(minute) });
                }} />
            </Field>
          </div>
          <div><Button variant="secondary" disabled={busy} onClick={() => void save()} testId="schedule-save">{t("common.save")}</Button></div>
          <p className="muted">{t("settings.defaultSchedule")}</p>
        </div>
      )}
      <div className="ai-efficiency" data-testid="ai-efficiency">
        <strong>{t("schedule.checkRegularlyRequest")}</strong>
        <p>{t("schedule.periodicCheckReuses")}</p>
        {stats && (
          <p>
            {t("schedule.reusedChecks")}{t("common.colon")}{stats.reused_checks} · {t("schedule.inputCharactersRemoved")}{t("common.colon")}{number.format(stats.input_chars_saved)}
          </p>
        )}
        <p className="muted">{t("schedule.characterSavingsNot")}</p>
      </div>
      <h4>{t("settings.recentAnalyses")}</h4>
      {runs.length === 0 ? (
        <p className="muted">{t("settings.noAnalyses")}</p>
      ) : (
        <ul className="analysis-runs">
          {runs.map((run) => (
            <li key={run.id} data-testid={`analysis-run-${run.id}`}>
              <Button kind="quiet" size="s" aria-expanded={opened === run.id} onClick={() => set_opened(opened === run.id ? null : run.id)}>
                <strong>{t("schedule.run", { id: run.id })} · {code_label("trigger", run.trigger)}</strong>
              </Button>{" "}
              {run.summary ? <span>{backend(run.summary)}</span> : run.error_message ? <span className="form-error">{backend(run.error_message)}</span> : null}{" "}
              <RunRetry run={run} onOpen={open_run} onDone={(id) => void retried(id)} />{" "}
              <span className="tag">{run.status === "reused" ? t("schedule.noChanges") : code_label("job_status", run.status)}</span>
              {opened === run.id && (
                <div className="analysis-run__detail">
                  <CoveragePanel sourceCounts={run.source_counts_json} />
                  <SavedAnswerPanel runId={run.id} refreshKey={run.finished_at} />
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
