import { EmptyState } from "../../components/EmptyState";
import { useI18n } from "../../services/i18n";
import { view_label } from "../../shell/labels";
import type { ViewProps } from "../types";

// Stands in for a view until its own module is in place.
export function PendingView({ destination }: ViewProps) {
  const { lang, t } = useI18n();
  return (
    <div className="view view--pending" data-testid={`view-${destination.view}`}>
      <h2 className="view__heading">{view_label(destination.view, lang)}</h2>
      <EmptyState title={t("common.empty")} />
    </div>
  );
}
