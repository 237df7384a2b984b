import type { MouseEvent } from "react";
import { Button } from "../../components/Button";
import { Icon, type IconName } from "../../components/Icon";
import { StatusLine } from "../../components/StatusLine";
import { set_language, useI18n } from "../../services/i18n";
import type { ViewProps } from "../types";
import { AppearanceSection } from "./AppearanceSection";
import { BackupSection } from "./backup/BackupSection";
import { PlacedSection } from "./PlacedSections";
import { ProvidersSection } from "./providers/ProvidersSection";
import { RoutingSection } from "./routes/RoutingSection";
import { ScheduleSection } from "./schedule/ScheduleSection";
import { StorageSection } from "./storage/StorageSection";
import { SystemSection, WorkspaceStrip } from "./SystemSection";
import { SyncSection } from "./sync/SyncSection";
import { useSettingsState } from "./use_settings";
import { WeixinSection } from "./weixin/WeixinSection";

interface IndexEntry {
  anchor: string;
  icon: IconName;
  label: (t: (key: string) => string, p: (zh: string, en: string) => string) => string;
}

const INDEX: IndexEntry[] = [
  { anchor: "providers", icon: "sparkles", label: (t) => t("settings.providers") },
  { anchor: "appearance", icon: "languages", label: (t) => t("appearance.title") },
  { anchor: "routing", icon: "review", label: (t) => t("settings.aiRouting") },
  { anchor: "schedule", icon: "clock", label: (t) => t("settings.analysisSchedule") },
  { anchor: "weixin", icon: "inbox", label: (_t, p) => p("微信入口", "WeChat input") },
  { anchor: "storage", icon: "archive", label: (t) => t("storage.title") },
  { anchor: "backup", icon: "archive", label: (_t, p) => p("数据与同步", "Data & sync") },
  { anchor: "system", icon: "settings", label: (t) => t("settings.system") },
];

function jump(event: MouseEvent<HTMLAnchorElement>, anchor: string): void {
  event.preventDefault();
  document.getElementById(anchor)?.scrollIntoView({ block: "start" });
}

export function SettingsPage({ destination }: ViewProps) {
  const { lang, t, p } = useI18n();
  const state = useSettingsState();
  const other = lang === "zh-CN" ? "en-US" : "zh-CN";
  return (
    <div className="view settings" data-testid="view-settings">
      <header className="settings__head">
        <div>
          <h2 className="view__heading">{t("settings.title")}</h2>
          <p className="hint">{t("settings.pageHint")}</p>
        </div>
        <Button variant="secondary" onClick={() => set_language(other)} testId="settings-language">
          <Icon name="languages" />
          {lang === "zh-CN" ? t("common.english") : t("common.chinese")}
        </Button>
      </header>
      <StatusLine message={state.error ?? state.info} kind={state.error ? "error" : "info"} />
      <div className="settings__layout">
        <nav className="settings__index" aria-label={t("settings.categories")}>
          {INDEX.map((entry) => (
            <a key={entry.anchor} href={`#${entry.anchor}`} onClick={(event) => jump(event, entry.anchor)}>
              <Icon name={entry.icon} size={16} />
              <span>{entry.label(t, p)}</span>
            </a>
          ))}
        </nav>
        <div className="settings__content">
          {state.workspace?.root && <WorkspaceStrip status={state.workspace} />}
          <AppearanceSection />
          <ProvidersSection />
          <RoutingSection />
          <ScheduleSection openRun={destination.runId} />
          <WeixinSection />
          <StorageSection />
          <PlacedSection
            id="backup"
            title={p("数据与同步", "Data & sync")}
            hint={p("日常同步衔接多台电脑，历史备份保留可恢复的时间点。", "Keep your devices up to date, with separate snapshots for recovery.")}
          />
          <SyncSection />
          <BackupSection />
          <SystemSection state={state} />
        </div>
      </div>
    </div>
  );
}
