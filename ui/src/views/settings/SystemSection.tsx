import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../../components/Button";
import { Checkbox } from "../../components/Checkbox";
import { TextInput } from "../../components/TextInput";
import { set_language, useI18n } from "../../services/i18n";
import type { SettingsState, WorkspaceStatus } from "./use_settings";

function Row({ title, hint, children }: { title: string; hint: string; children?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row__text">
        <strong>{title}</strong>
        <small>{hint}</small>
      </div>
      <div className="settings-row__control">{children}</div>
    </div>
  );
}

function LeadField({ value, onCommit }: { value: number; onCommit: (minutes: number) => void }) {
  const { t } = useI18n();
  const [typed, set_typed] = useState(String(value));
  useEffect(() => set_typed(String(value)), [value]);
  const commit = () => {
    const minutes = Number(typed);
    if (typed.trim() === "" || !Number.isFinite(minutes)) set_typed(String(value));
    else if (minutes !== value) onCommit(minutes);
  };
  return (
    <TextInput
      className="number-field"
      type="number"
      min={1}
      max={1440}
      aria-label={t("settings.lead")}
      value={typed}
      onChange={set_typed}
      onBlur={commit}
      onKeyDown={(event) => {
        if (event.key === "Enter") commit();
      }}
      testId="lead-minutes"
    />
  );
}

export function SystemSection({ state }: { state: SettingsState }) {
  const { lang, t } = useI18n();
  return (
    <section id="system" className="settings-section">
      <h3>{t("settings.system")}</h3>
      <p className="hint">{t("settings.systemHint")}</p>
      <p className="settings-build" data-testid="build-line">Qalo Desktop · {state.version ?? "…"}</p>
      <Row title={t("settings.language")} hint={t("settings.appearance")}>
        <Button variant="secondary" onClick={() => set_language(lang === "zh-CN" ? "en-US" : "zh-CN")}>
          {lang === "zh-CN" ? t("common.chinese") : t("common.english")}
        </Button>
      </Row>
      <Row title={t("settings.notifications")} hint={t("settings.notificationsHint")}>
        <Checkbox checked={state.notifications} onChange={state.change_notifications} label={t("settings.enabled")} />
      </Row>
      <Row title={t("settings.lead")} hint={t("settings.notifications")}>
        <LeadField value={state.lead_minutes} onCommit={state.change_lead} />
        <span>{t("settings.minutes")}</span>
      </Row>
      <Row title={t("settings.autostart")} hint={t("settings.autostartHint")}>
        <Checkbox checked={state.autostart} onChange={state.change_autostart} testId="autostart" label={t("settings.enabled")} />
      </Row>
      <Row title={t("settings.shortcuts")} hint={`${t("settings.shortcutsSearch")} · ${t("settings.shortcutsCapture")}`} />
    </section>
  );
}

export function WorkspaceStrip({ status }: { status: WorkspaceStatus }) {
  const { lang, t, backend } = useI18n();
  const scanned =
    typeof status.last_scan === "number"
      ? t("workspace.lastScan", {
          time: new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(new Date(status.last_scan * 1000)),
        })
      : t("workspace.neverScanned");
  return (
    <div className="workspace-strip" data-testid="workspace-strip">
      <span className={`status-dot${status.paused ? " is-paused" : ""}`} aria-hidden="true" />
      <span>{status.paused ? t("workspace.paused") : t("workspace.watching")}</span>
      <span>{t("workspace.fileCount", { count: status.baseline_count ?? 0 })}</span>
      <span>{scanned}</span>
      {status.last_warning && <span className="workspace-strip__warning">{t("workspace.warning", { warning: backend(status.last_warning) })}</span>}
    </div>
  );
}
