import { useEffect, useRef, useState, type ReactNode } from "react";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { call_command, error_text } from "../services/call";
import { useI18n } from "../services/i18n";
import { navigate_to } from "./events";
import { activity_note, as_search_result, heading, hit, is_empty, LISTS, type Hit, type SearchResult } from "./search_results";

const DEBOUNCE_MS = 150;

export function SearchPalette({ open, onOpen, onClose }: { open: boolean; onOpen: () => void; onClose: () => void }) {
  const { lang, t, p } = useI18n();
  const [query, set_query] = useState("");
  const [results, set_results] = useState<SearchResult | null>(null);
  const [failure, set_failure] = useState<string | null>(null);
  const [activity, set_activity] = useState<Hit | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const is_open = useRef(open);
  is_open.current = open;

  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") {
        event.preventDefault();
        onOpen();
      }
    };
    window.addEventListener("keydown", on_key);
    return () => window.removeEventListener("keydown", on_key);
  }, [onOpen]);

  useEffect(() => {
    if (!open) {
      set_query("");
      set_results(null);
      set_failure(null);
      if (timer.current) clearTimeout(timer.current);
      return;
    }
    const focus = setTimeout(() => input.current?.focus(), 10);
    const on_key = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", on_key);
    return () => {
      clearTimeout(focus);
      window.removeEventListener("keydown", on_key);
    };
  }, [open, onClose]);

  const type = (value: string) => {
    set_query(value);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      const trimmed = value.trim();
      if (trimmed === "") {
        set_results(null);
        set_failure(null);
        return;
      }
      call_command("search", { query: trimmed }).then(
        (reply) => {
          if (!is_open.current) return;
          set_results(as_search_result(reply));
          set_failure(null);
        },
        // The previous results stay; the text only stands in while there are none.
        (error) => is_open.current && set_failure(error_text(error)),
      );
    }, DEBOUNCE_MS);
  };

  const choose = (chosen: Hit) => {
    onClose();
    if (chosen.destination) navigate_to(chosen.destination);
    else set_activity(chosen);
  };

  const blank = query.trim() === "";
  let body: ReactNode = null;
  if (!blank && results === null) {
    body = failure ? (
      <p className="palette__note palette__note--error" role="alert">{failure}</p>
    ) : (
      <p className="palette__note">{t("common.searching")}</p>
    );
  } else if (!blank && results && is_empty(results)) {
    body = <p className="palette__note">{t("common.noResults", { query })}</p>;
  } else if (!blank && results) {
    body = LISTS.filter((list) => results[list].length > 0).map((list) => (
      <section key={list} className="palette__group">
        <h3>{heading(list, lang)}</h3>
        <ul>
          {results[list].map((row, i) => {
            const shown = hit(list, row, lang);
            return (
              <li key={`${list}-${String(row.id ?? row.path ?? i)}`}>
                <button type="button" className="palette__hit" onClick={() => choose(shown)}>
                  <span className="palette__hit-title" title={shown.title}>{shown.title}</span>
                  {shown.detail && <span className="palette__hit-detail">{shown.detail}</span>}
                </button>
              </li>
            );
          })}
        </ul>
      </section>
    ));
  }

  return (
    <>
      {open && (
        <div
          className="palette-backdrop"
          onMouseDown={(event) => {
            if (event.target === event.currentTarget) onClose();
          }}
        >
          <div className="palette" role="dialog" aria-modal="true" aria-label={t("common.search")} data-testid="search-palette">
            <div className="palette__field">
              <Icon name="search" />
              <input
                ref={input}
                value={query}
                placeholder={t("search.placeholder")}
                aria-label={t("common.search")}
                onChange={(event) => type(event.target.value)}
              />
            </div>
            <div className="palette__results">{body}</div>
          </div>
        </div>
      )}
      <Dialog open={activity !== null} title={p("工作记录", "Recorded activity")} onClose={() => set_activity(null)}>
        {activity && (
          <>
            <p className="pre-wrap">{activity.title}</p>
            <p className="hint">{activity.detail}</p>
            <p>{activity_note(lang)}</p>
          </>
        )}
      </Dialog>
    </>
  );
}
