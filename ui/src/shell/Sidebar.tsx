import { Icon } from "../components/Icon";
import { useI18n } from "../services/i18n";
import { NAV_GROUPS, view_label } from "./labels";
import type { Destination, ViewName } from "../services/navigation";
import { TaskCentre } from "./TaskCentre";

export function Sidebar({ current, onNavigate }: { current: ViewName; onNavigate: (destination: Destination) => void }) {
  const { lang, t } = useI18n();
  return (
    <nav className="sidebar" aria-label={t("shell.primaryNavigation")}>
      <div className="brand">
        <img src="/brand/qalo-loop.svg" width={42} height={42} alt="" />
        <div className="brand__text">
          <strong>Qalo Desktop</strong>
          <span>{t("app.name")}</span>
        </div>
      </div>
      <div className="sidebar__groups">
        {NAV_GROUPS.map((group) => (
          <div className="nav-group" key={group.entries[0]?.view} role="group" aria-label={group.label(lang)}>
            <div className="nav-group__label">{group.label(lang)}</div>
            {group.entries.map(({ view, icon }) => {
              const label = view_label(view, lang);
              const active = view === current;
              return (
                <button
                  key={view}
                  type="button"
                  className={`nav-item${active ? " is-active" : ""}`}
                  title={label}
                  aria-current={active ? "page" : undefined}
                  data-view={view}
                  data-testid={`nav-${view}`}
                  onClick={() => onNavigate({ view })}
                >
                  <Icon name={icon} size={17} />
                  <span className="nav-item__label">{label}</span>
                </button>
              );
            })}
          </div>
        ))}
      </div>
      <TaskCentre />
    </nav>
  );
}
