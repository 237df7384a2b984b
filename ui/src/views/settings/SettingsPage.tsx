import type { MouseEvent } from "react";
import { Button } from "../../components/Button";
import { Icon, type IconName } from "../../components/Icon";
import { SectionStatus } from "../../components/SectionStatus";
import type { MessageKey } from "../../i18n/zh-CN";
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
  label: MessageKey;
}

const INDEX: IndexEntry[] = [
  { anchor: "providers", icon: "sparkles", label: "settings.providers" },
  { anchor: "appearance", icon: "languages", label: "appearance.title" },
  { anchor: "routing", icon: "review", label: "settings.aiRouting" },
  { anchor: "schedule", icon: "clock", label: "settings.analysisSchedule" },
  { anchor: "weixin", icon: "inbox", label: "weixin.wechatInput" },
  { anchor: "storage", icon: "archive", label: "storage.title" },
  { anchor: "backup", icon: "archive", label: "settings.dataSync" },
  { anchor: "system", icon: "settings", label: "settings.system" },
];

function jump(event: MouseEvent<HTMLAnchorElement>, anchor: string): void {
  event.preventDefault();
  document.getElementById(anchor)?.scrollIntoView({ block: "start" });
}

export function SettingsPage({ destination }: ViewProps) {
  const { lang, t } = useI18n();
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
      <SectionStatus failure={state.error ?? ""} notice={state.info ?? ""} />
      <div className="settings__layout">
        <nav className="settings__index" aria-label={t("settings.categories")}>
          {INDEX.map((entry) => (
            <a key={entry.anchor} href={`#${entry.anchor}`} onClick={(event) => jump(event, entry.anchor)}>
              <Icon name={entry.icon} size={16} />
              <span>{t(entry.label)}</span>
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
            title={t("settings.dataSync")}
            hint={t("settings.keepDevicesUp")}
          />
          <SyncSection />
          <BackupSection />
          <SystemSection state={state} />
        </div>
      </div>
    </div>
  );
}
