import { useEffect, useRef, useState } from "react";
import { TextArea } from "../../components/TextArea";
import { code_label } from "../../i18n/codes";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { last_translations, start_translation } from "../../api/translation";
import { get_job, jobs, poll_jobs, type Job } from "../../services/jobs";
import { markdown_to_text } from "../../services/markdown_text";
import { useStore } from "../../services/store";
import type { ViewProps } from "../types";
import {
  as_style, asked_for, char_count, direction_label, job_outcome, MAX_SOURCE_CHARS, translation_running, type Style,
} from "./translation_rules";

// Outlives the page, so that leaving and coming back restores what was there and the job it waits for.
const kept = { source: "", result: "", style: "written" as Style, waiting: null as number | null };

export function TranslationView(_props: ViewProps) {
  const { t, backend } = useI18n();
  const list = useStore(jobs);
  const [source, set_source] = useState(kept.source);
  const [result, set_result] = useState(kept.result);
  const [style, set_style] = useState<Style>(kept.style);
  const [error, set_error] = useState("");
  // The job whose outcome goes on screen when it ends, whatever was edited meanwhile.
  const [waiting, set_waiting] = useState<number | null>(kept.waiting);
  const starting = useRef(false);
  const shown = useRef({ source, style });
  shown.current = { source, style };
  const running = translation_running(list);

  useEffect(() => {
    kept.source = source;
    kept.result = result;
    kept.style = style;
    kept.waiting = waiting;
  }, [source, result, style, waiting]);

  // A failure keeps the translation there was.
  const settle = (job: Job) => {
    if (job.status === "running") return;
    const outcome = job_outcome(job);
    if (outcome && "result" in outcome) set_result(outcome.result);
    else if (outcome) set_error(outcome.error);
    set_waiting(null);
  };

  // The last translation, looked up by its kind: into an empty page it brings its text and style.
  useEffect(() => {
    let live = true;
    void Promise.all([poll_jobs().catch(() => {}), last_translations(1).catch((): Job[] => [])]).then(([, [last]]) => {
      if (!live || !last || kept.waiting !== null) return;
      if (shown.current.source === "") {
        set_source(String(last.args.input ?? ""));
        set_style(as_style(last.args.style));
      } else if (!asked_for(last, shown.current.source, shown.current.style)) {
        return;
      }
      if (last.status === "running") set_waiting(last.id);
      else settle(last);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (waiting === null) return;
    const job = list.find((entry) => entry.id === waiting);
    if (job) {
      settle(job);
      return;
    }
    // Newer jobs pushed it out of the shared list: ask for it by its id.
    let live = true;
    get_job(waiting).then((found) => live && settle(found), () => {});
    return () => {
      live = false;
    };
  }, [list, waiting]);

  const translate = async () => {
    if (source.trim() === "" || running || starting.current) return;
    starting.current = true;
    set_error("");
    try {
      // Only the admission is awaited: the job list brings the outcome, so the button
      // takes the next click as soon as the job has ended.
      const job = await start_translation(source, style);
      set_waiting(job.id);
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      starting.current = false;
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(markdown_to_text(result));
    } catch {
      set_error(t("translation.copyFailed"));
    }
  };

  const clear = () => {
    set_source("");
    set_result("");
    set_error("");
    set_waiting(null);
  };

  const direction = direction_label(source);
  // While a translation runs, the one before it is not the current one.
  const current = running ? "" : result;
  return (
    <div className="view view--translation" data-testid="view-translation">
      <header className="translation__head">
        <div>
          <p className="eyebrow"><Icon name="languages" size={16} /> {t("translation.workspace")}</p>
          <h2 className="view__heading">{t("translation.title")}</h2>
          <p className="hint">{t("translation.pageHint")}</p>
        </div>
        <div className="choices" role="group" aria-label={t("translation.style")}>
          {(["written", "spoken"] as const).map((value) => (
            <Button
              key={value}
              kind="secondary"
              className={`choice${style === value ? " is-active" : ""}`}
              aria-pressed={style === value}
              onClick={() => set_style(value)}
              testId={`translation-style-${value}`}
            >
              {t(`translation.${value}`)}
            </Button>
          ))}
        </div>
      </header>
      <div className="translation__panels">
        <section className="translation__panel">
          <div className="translation__panel-head">
            <h3>{t("translation.source")}</h3>
            <span className="hint" data-testid="translation-direction">{t("translation.direction", { direction: code_label("direction", direction) })}</span>
            <span className="hint" data-testid="translation-counter">{char_count(source)}/{MAX_SOURCE_CHARS}</span>
          </div>
          <TextArea
            className="translation__text"
            value={source}
            maxLength={MAX_SOURCE_CHARS}
            aria-label={t("translation.source")}
            placeholder={t("translation.placeholder")}
            onChange={set_source}
            onKeyDown={(event) => {
              if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
                event.preventDefault();
                void translate();
              }
            }}
            testId="translation-source"
          />
          <div className="translation__actions">
            <Button loading={running} disabled={source.trim() === ""} onClick={() => void translate()} testId="translation-translate">
              <Icon name="sparkles" size={16} /> {t("translation.translate")}
            </Button>
            <Button variant="secondary" disabled={source === "" && result === ""} onClick={clear} testId="translation-clear">
              {t("common.clear")}
            </Button>
            <span className="hint">{t("translation.shortcut")}</span>
          </div>
        </section>
        <section className="translation__panel">
          <div className="translation__panel-head">
            <h3>{t("translation.result")}</h3>
            <span className="hint" data-testid="translation-status">
              {running ? t("translation.running") : result ? t("translation.resultReady") : t("translation.resultEmpty")}
            </span>
            {current && (
              <Button variant="ghost" aria-label={t("translation.copy")} onClick={() => void copy()} testId="translation-copy">
                <Icon name="copy" size={16} /> {t("translation.copy")}
              </Button>
            )}
          </div>
          <div className={`translation__text translation__result${current ? "" : " is-empty"}`} data-testid="translation-result"
            aria-busy={running || undefined}>
            {running ? t("translation.running") : result || t("translation.resultPlaceholder")}
          </div>
        </section>
      </div>
      {error && <p className="translation__error" role="alert" data-testid="translation-error">{backend(error)}</p>}
    </div>
  );
}
