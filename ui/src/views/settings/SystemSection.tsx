import { useEffect, useState, type ReactNode } from "react";
import { Button } from "../../components/Button";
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
  const [typed, set_typed] = useState(String(value));
  useEffect(() => set_typed(String(value)), [value]);
  const commit = () => {
    const minutes = Number(typed);
    if (typed.trim() === "" || !Number.isFinite(minutes)) set_typed(String(value));
    else if (minutes !== value) onCommit(minutes);
  };
  return (
    <input
      className="number-field"
      type="number"
      min={1}
      max={1440}
      value={typed}
      onChange={(event) => set_typed(event.target.value)}
      onBlur={commit}
      onKeyDown={(event) => {
        if (event.key === "Enter") commit();
      }}
      data-testid="lead-minutes"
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
        <label className="check">
          <input type="checkbox" checked={state.notifications} onChange={(event) => state.change_notifications(event.target.checked)} />
          {t("settings.enabled")}
        </label>
      </Row>
      <Row title={t("settings.lead")} hint={t("settings.notifications")}>
        <LeadField value={state.lead_minutes} onCommit={state.change_lead} />
        <span>{t("settings.minutes")}</span>
      </Row>
      <Row title={t("settings.autostart")} hint={t("settings.autostartHint")}>
        <label className="check">
          <input type="checkbox" checked={state.autostart} onChange={(event) => state.change_autostart(event.target.checked)} data-testid="autostart" />
          {t("settings.enabled")}
        </label>
      </Row>
      <Row title={t("settings.shortcuts")} hint={`${t("settings.shortcutsSearch")} · ${t("settings.shortcutsCapture")}`} />
    </section>
  );
}

export function WorkspaceStrip({ status }: { status: WorkspaceStatus }) {
  const { lang, t } = useI18n();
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
      {status.last_warning && <span className="workspace-strip__warning">{t("workspace.warning", { warning: status.last_warning })}</span>}
    </div>
  );
}
