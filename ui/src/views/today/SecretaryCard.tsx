import { useCallback, useEffect, useState } from "react";
import {
  get_analysis_schedule, list_analysis_runs, run_analysis_now, save_analysis_schedule,
  type AnalysisRun, type AnalysisSchedule,
} from "../../api/analysis";
import { recent_files, type RecentFile } from "../../api/workspace";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { jobs } from "../../services/jobs";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { full_time_text } from "../../services/local_time";
import { useRefresh } from "../../services/refresh";
import { useStore } from "../../services/store";
import { show_toast } from "../../services/toast";
import { navigate_to } from "../../services/page_events";
import { chosen_interval, latest_analysis_time, rhythm_options } from "../../services/analysis_views";
import { change_label, file_name } from "./file_changes";

/** The secretary on the dashboard: organize everything now, the rhythm, the last analysis. */
export function SecretaryCard() {
  const { t, lang } = useI18n();
  const [runs, set_runs] = useState<AnalysisRun[] | null>(null);
  const [schedule, set_schedule] = useState<AnalysisSchedule | null>(null);
  const [clicked, set_clicked] = useState(false);
  const [saving, set_saving] = useState(false);
  const [message, set_message] = useState<{ text: string; error: boolean } | null>(null);
  const [changes, set_changes] = useState<{ files: RecentFile[] } | { error: string } | null>(null);
  const revision = useRefresh("global");
  const running = useStore(jobs).some((job) => job.command === "run_analysis_now" && job.status === "running");
  const busy = clicked || running;

  const load = useCallback(async () => {
    try {
      const [list, next] = await Promise.all([list_analysis_runs(4), get_analysis_schedule()]);
      set_runs(list);
      set_schedule(next);
    } catch {
      set_runs(null);
      set_schedule(null);
    }
    try {
      set_changes({ files: await recent_files(6) });
    } catch (failure) {
      set_changes({ error: error_text(failure) });
    }
  }, []);
  useEffect(() => void load(), [load, revision]);

  const organize = async () => {
    if (busy) return;
    set_clicked(true);
    set_message(null);
    try {
      await run_analysis_now();
    } catch (failure) {
      const text = error_text(failure);
      set_message({ text, error: true });
      show_toast(text, "error");
    } finally {
      set_clicked(false);
      await load();
    }
  };

  const choose = async (value: string) => {
    const minutes = chosen_interval(Number(value));
    if (!schedule || minutes === null) return;
    set_saving(true);
    try {
      set_schedule(await save_analysis_schedule({ ...schedule, interval_minutes: minutes }));
      set_message({ text: t("dashboard.intervalSaved"), error: false });
    } catch (failure) {
      set_message({ text: error_text(failure), error: true });
    } finally {
      set_saving(false);
    }
  };

  const rhythm = schedule?.enabled
    ? `${t("today.every")} ${schedule.interval_minutes} ${t("settings.minutes")}`
    : t("today.periodicOrganizingPaused");
  const last = runs ? latest_analysis_time(runs) : null;
  const stored = schedule?.interval_minutes ?? 180;

  return (
    <section className="today__secretary">
      <div className="today__organize" role="group" aria-label={t("today.workspaceWideOrganizing")}>
        <Button testId="organize-workspace" loading={busy} onClick={() => void organize()}
          title={t("today.reviewNewInformationAcross")}>
          {busy ? t("today.organizingBackground") : t("today.organizeEntireWorkspace")}
        </Button>
      </div>
      {message && <p className={message.error ? "form-error" : "muted"} role={message.error ? "alert" : "status"}>{message.text}</p>}
      {schedule && (
        <details className="today__secretary-card" data-testid="dashboard-secretary-card">
          <summary>{t("today.secretary")} · {rhythm} · {t("today.adjustRhythm")}</summary>
          <Field label={t("dashboard.analysisRhythm")} className="today__rhythm">
            <Select
              testId="dashboard-analysis-interval"
              value={String(stored)}
              disabled={saving}
              onChange={(value) => void choose(value)}
              options={rhythm_options(stored).map((minutes) => ({ value: String(minutes), label: `${minutes} ${t("settings.minutes")}` }))}
            />
          </Field>
          <Button variant="ghost" onClick={() => navigate_to("settings")}>{t("today.moreSettings")}</Button>
          <p>{t("dashboard.lastAnalysis")}{t("common.colon")}{last === null ? "—" : full_time_text(last)}</p>
          <details className="today__file-changes" data-testid="dashboard-file-changes">
            <summary>{t("today.directoryChanges")}</summary>
            {changes && "error" in changes ? (
              <p className="form-error" role="alert">{changes.error}</p>
            ) : changes && changes.files.length === 0 ? (
              <p className="muted">{t("today.noneRecorded")}</p>
            ) : changes ? (
              <ul>
                {changes.files.map((file) => (
                  <li key={file.path} title={file.path}>{file_name(file.path)} · {change_label(file.event_type, lang)}</li>
                ))}
              </ul>
            ) : null}
          </details>
        </details>
      )}
    </section>
  );
}
