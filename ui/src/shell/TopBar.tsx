import { Button } from "../components/Button";
import { Icon } from "../components/Icon";
import { QuickCapture } from "../components/QuickCapture";
import { toggle_language, useI18n } from "../services/i18n";
import { view_label } from "./labels";
import type { Destination } from "../services/navigation";

export interface TopBarProps {
  destination: Destination;
  canGoBack: boolean;
  onBack: () => void;
  onSearch: () => void;
}

export function TopBar({ destination, canGoBack, onBack, onSearch }: TopBarProps) {
  const { lang, t } = useI18n();
  const today = new Intl.DateTimeFormat(lang, { month: "long", day: "numeric", weekday: "long" }).format(new Date());
  const project = destination.view === "works" ? destination.id : undefined;
  return (
    <header className="topbar">
      <div className="topbar__row">
        {canGoBack && (
          <Button kind="quiet" className="topbar__back" aria-label={t("shell.back")} title={t("shell.back")} onClick={onBack}>
            ←
          </Button>
        )}
        <div className="topbar__title">
          <h1 data-testid="view-title">{view_label(destination.view, lang)}</h1>
          <span className="topbar__date">{today}</span>
        </div>
        {destination.view !== "today" && (
          <div className="topbar__capture">
            <QuickCapture key={project ?? 0} projectId={project} />
          </div>
        )}
        <div className="topbar__tools">
          <Button kind="secondary" className="tool-btn" icon="search" aria-label={t("common.openSearch")} title={t("common.openSearch")} onClick={onSearch} testId="open-search">
            <kbd className="tool-btn__hint">Ctrl K</kbd>
          </Button>
          <Button kind="secondary" className="tool-btn" icon="languages" aria-label={t("common.toggleLanguage")} title={t("common.toggleLanguage")} onClick={toggle_language} testId="toggle-language">
            <span>{t("shell.languageBadge")}</span>
          </Button>
          {/* Only a sign of whose workbench this is: nothing to press, so nothing to focus. */}
          <span className="avatar" role="img" aria-label="Qalo" title="Qalo" data-testid="topbar-avatar">
            <Icon name="user" size={16} />
          </span>
        </div>
      </div>
    </header>
  );
}
