import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Button } from "../components/Button";
import { Dialog } from "../components/Dialog";
import { Icon } from "../components/Icon";
import { TextInput } from "../components/TextInput";
import { search } from "../api/search";
import { error_text } from "../services/call";
import { useI18n } from "../services/i18n";
import { navigate_to } from "../services/page_events";
import { activity_note, as_search_result, heading, hit, is_empty, LISTS, type Hit, type SearchResult } from "./search_results";

const DEBOUNCE_MS = 150;

export function SearchPalette({ open, onOpen, onClose }: { open: boolean; onOpen: () => void; onClose: () => void }) {
  const { lang, t } = useI18n();
  const [query, set_query] = useState("");
  const [results, set_results] = useState<SearchResult | null>(null);
  const [failure, set_failure] = useState<string | null>(null);
  const [activity, set_activity] = useState<Hit | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Only the answer to the latest query is shown; an older one arriving late is dropped.
  const sequence = useRef(0);
  const [active, set_active] = useState(0);
  const is_open = useRef(open);
  is_open.current = open;

  useEffect(() => {
    const on_key = (event: globalThis.KeyboardEvent) => {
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
      sequence.current += 1;
      set_query("");
      set_results(null);
      set_failure(null);
      if (timer.current) clearTimeout(timer.current);
      return;
    }
    const focus = setTimeout(() => input.current?.focus(), 10);
    const on_key = (event: globalThis.KeyboardEvent) => {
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
      const asked = ++sequence.current;
      const trimmed = value.trim();
      if (trimmed === "") {
        set_results(null);
        set_failure(null);
        return;
      }
      const current = () => is_open.current && asked === sequence.current;
      search(trimmed).then(
        (reply) => {
          if (!current()) return;
          set_results(as_search_result(reply));
          set_failure(null);
          set_active(0);
        },
        // The previous results stay; the text only stands in while there are none.
        (error) => current() && set_failure(error_text(error)),
      );
    }, DEBOUNCE_MS);
  };

  const choose = (chosen: Hit) => {
    onClose();
    if (chosen.destination) navigate_to(chosen.destination);
    else set_activity(chosen);
  };

  const blank = query.trim() === "";
  const groups = !blank && results ? LISTS.filter((list) => results[list].length > 0) : [];
  const flat: Hit[] = groups.flatMap((list) => results![list].map((row) => hit(list, row, lang)));
  const selected = flat.length === 0 ? -1 : Math.min(active, flat.length - 1);

  const on_input_key = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.nativeEvent.isComposing || flat.length === 0) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      set_active((selected + step + flat.length) % flat.length);
    } else if (event.key === "Enter") {
      const chosen = flat[selected];
      if (!chosen) return;
      event.preventDefault();
      choose(chosen);
    }
  };

  useEffect(() => {
    document.querySelector(".palette__hit.is-active")?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  let body: ReactNode = null;
  let index = -1;
  if (!blank && results === null) {
    body = failure ? (
      <p className="palette__note palette__note--error" role="alert">{failure}</p>
    ) : (
      <p className="palette__note">{t("common.searching")}</p>
    );
  } else if (!blank && results && is_empty(results)) {
    body = <p className="palette__note">{t("common.noResults", { query })}</p>;
  } else if (!blank && results) {
    body = groups.map((list) => (
      <section key={list} className="palette__group">
        <h3>{heading(list, lang)}</h3>
        <ul role="listbox" aria-label={heading(list, lang)}>
          {results[list].map((row, i) => {
            const position = ++index;
            const shown = flat[position] ?? hit(list, row, lang);
            const is_active = position === selected;
            return (
              <li key={`${list}-${String(row.id ?? row.path ?? i)}`} role="option" aria-selected={is_active} id={`palette-hit-${position}`}>
                <Button
                  kind="quiet"
                  tabIndex={-1}
                  className={`palette__hit${is_active ? " is-active" : ""}`}
                  testId="palette-hit"
                  onMouseMove={() => position !== selected && set_active(position)}
                  onClick={() => choose(shown)}
                >
                  <span className="palette__hit-title" title={shown.title}>{shown.title}</span>
                  {shown.detail && <span className="palette__hit-detail">{shown.detail}</span>}
                </Button>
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
              <TextInput
                ref={input}
                value={query}
                placeholder={t("search.placeholder")}
                aria-label={t("common.search")}
                aria-activedescendant={selected >= 0 ? `palette-hit-${selected}` : undefined}
                onKeyDown={on_input_key}
                onChange={type}
              />
            </div>
            <div className="palette__results">{body}</div>
          </div>
        </div>
      )}
      <Dialog open={activity !== null} title={t("search.recordedActivity")} onClose={() => set_activity(null)}>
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
