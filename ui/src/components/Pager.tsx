import { useEffect, useState } from "react";
import { useI18n } from "../services/i18n";
import { Button } from "./Button";
import type { PageView } from "./page_view";

/** Previous, a page number to type, next; nothing when everything fits on one page. */
export function Pager<T>({ view, onChange }: { view: PageView<T>; onChange: (page: number) => void }) {
  const { t } = useI18n();
  const [typed, set_typed] = useState(String(view.page));
  useEffect(() => set_typed(String(view.page)), [view.page]);
  if (view.pages <= 1) return null;
  const commit = () => {
    const wanted = Number(typed);
    if (Number.isFinite(wanted) && typed.trim() !== "") onChange(Math.min(Math.max(Math.trunc(wanted), 1), view.pages));
    else set_typed(String(view.page));
  };
  return (
    <nav className="pager" aria-label={t("pager.listPages")}>
      <span className="pager__range">
        {t("pager.of", { start: view.start, end: view.end, total: view.total })}
      </span>
      <Button kind="secondary" size="s" disabled={view.page <= 1} onClick={() => onChange(view.page - 1)}>
        {t("pager.previous")}
      </Button>
      <input
        className="input pager__input"
        type="number"
        min={1}
        max={view.pages}
        aria-label={t("pager.pageNumber")}
        value={typed}
        onChange={(event) => set_typed(event.target.value)}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === "Enter") commit();
        }}
      />
      <span className="pager__count">/ {view.pages}</span>
      <Button kind="secondary" size="s" disabled={view.page >= view.pages} onClick={() => onChange(view.page + 1)}>
        {t("pager.next")}
      </Button>
    </nav>
  );
}
