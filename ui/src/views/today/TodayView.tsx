import { EmptyState } from "../../components/EmptyState";
import { QuickCapture } from "../../components/QuickCapture";
import { useI18n } from "../../services/i18n";
import type { ViewProps } from "../types";

export function TodayView(_props: ViewProps) {
  const { t } = useI18n();
  return (
    <div className="view view--today" data-testid="view-today">
      <h2 className="view__heading">{t("dashboard.greeting")}</h2>
      <QuickCapture prominent />
      <EmptyState title={t("dashboard.noTodayItems")} compact />
    </div>
  );
}
