import { useI18n } from "../../services/i18n";
import type { ViewProps } from "../types";
import { Agenda } from "./Agenda";
import { BriefCard } from "./BriefCard";
import { Decisions } from "./Decisions";
import { SecretaryCard } from "./SecretaryCard";

export function TodayView(_props: ViewProps) {
  const { t } = useI18n();
  return (
    <div className="view view--today" data-testid="view-today">
      <h2 className="view__heading">{t("dashboard.greeting")}</h2>
      <SecretaryCard />
      <Agenda />
      <BriefCard />
      <Decisions />
    </div>
  );
}
