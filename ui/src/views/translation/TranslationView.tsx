import { useEffect, useRef, useState } from "react";
import { TextArea } from "../../components/TextArea";
import { code_label } from "../../services/codes";
import { Button } from "../../components/Button";
import { RetryButton } from "../../components/RetryButton";
import { Icon } from "../../components/Icon";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { last_translations, start_translation, TRANSLATE_JOB } from "../../api/translation";
import { get_job, jobs, poll_jobs, type Job } from "../../services/jobs";
import { markdown_to_text } from "../../services/markdown_text";
import { useStore } from "../../services/store";
import type { ViewProps } from "../types";
import {
  as_style, asked_for, char_count, direction_label, job_outcome, MAX_SOURCE_CHARS, translation_running, type Style,
} from "./translation_rules";

/** What one request ended in, and for which text: a result or a failure, never the one beside the other. */
interface Outcome {
  source: string;
  style: Style;
  job: number | null;
  result: string;
  error: string;
}

// Outlives the page, so that leaving and coming back restores what was there and the job it waits for.
const kept = { source: "", style: "written" as Style, outcome: null as Outcome | null, waiting: null as number | null };

// The newest job asking for this text in this style, wherever it was started (a retry in the task centre too).
function newest_for(list: readonly Job[], source: string, style: Style): Job | undefined {
  let found: Job | undefined;
  for (const job of list) {
    if (job.command === TRANSLATE_JOB && asked_for(job, source, style) && (!found || job.id > found.id)) found = job;
  }
  return found;
}

export function TranslationView(_props: ViewProps) {
  const { t, backend } = useI18n();
  const list = useStore(jobs);
  const [source, set_source] = useState(kept.source);
  const [outcome, set_outcome] = useState<Outcome | null>(kept.outcome);
  const [style, set_style] = useState<Style>(kept.style);
  // Failures of the page itself (the clipboard), apart from a request's outcome.
  const [error, set_error] = useState("");
  // The job whose outcome goes on screen when it ends, whatever was edited meanwhile.
  const [waiting, set_waiting] = useState<number | null>(kept.waiting);
  const starting = useRef(false);
  const shown = useRef({ source, style });
  shown.current = { source, style };
  const running = translation_running(list);

  useEffect(() => {
    kept.source = source;
    kept.outcome = outcome;
    kept.style = style;
    kept.waiting = waiting;
  }, [source, outcome, style, waiting]);

  // An ended job's result or failure replaces the outcome shown: a failure never sits under an older result.
  const settle = (job: Job) => {
    if (job.status === "running") return;
    const ended = job_outcome(job);
    set_outcome({
      source: String(job.args.input ?? ""), style: as_style(job.args.style), job: job.id,
      result: ended && "result" in ended ? ended.result : "", error: ended && "error" in ended ? ended.error : "",
    });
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

  // A newer request for the text on screen, started anywhere, is followed to its end.
  useEffect(() => {
    const newest = newest_for(list, source, style);
    if (!newest || newest.id <= Math.max(outcome?.job ?? 0, waiting ?? 0)) return;
    if (newest.status === "running") set_waiting(newest.id);
    else settle(newest);
  }, [list, source, style]);

  // Only the admission is awaited: the job list brings the outcome, so the button takes
  // the next click as soon as the job has ended. A refusal is the outcome of this text.
  const ask = async () => {
    try {
      const job = await start_translation(source, style);
      set_waiting(job.id);
    } catch (failure) {
      set_outcome({ source, style, job: null, result: "", error: error_text(failure) });
    }
  };

  const translate = async () => {
    if (source.trim() === "" || running || starting.current) return;
    starting.current = true;
    set_error("");
    try {
      await ask();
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
    set_outcome(null);
    set_error("");
    set_waiting(null);
  };

  const direction = direction_label(source);
  const result = outcome?.result ?? "";
  const failure = outcome?.error ?? "";
  // The outcome shown belongs to an earlier text when the one on screen was edited since.
  const earlier = outcome !== null && (outcome.source !== source || outcome.style !== style);
  // While a translation runs, the one before it is not the current one.
  const current = running ? "" : result;
  const status = running ? t("translation.running") : failure ? t("translation.failed") : result
    ? earlier ? t("translation.resultForEarlier") : t("translation.resultReady") : t("translation.resultEmpty");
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
            <Button variant="secondary" disabled={source === "" && outcome === null} onClick={clear} testId="translation-clear">
              {t("common.clear")}
            </Button>
            <span className="hint">{t("translation.shortcut")}</span>
          </div>
        </section>
        <section className="translation__panel">
          <div className="translation__panel-head">
            <h3>{t("translation.result")}</h3>
            <span className="hint" data-testid="translation-status">
              {status}
            </span>
            {current && (
              <Button variant="ghost" aria-label={t("translation.copy")} onClick={() => void copy()} testId="translation-copy">
                <Icon name="copy" size={16} /> {t("translation.copy")}
              </Button>
            )}
          </div>
          <div className={`translation__text translation__result${current ? "" : " is-empty"}`} data-testid="translation-result"
            aria-busy={running || undefined}>
            {running ? t("translation.running") : result || (failure ? (
              <span className="translation__failure">
                <span className="translation__error" role="alert" data-testid="translation-error">{backend(failure)}</span>
                {!earlier && <RetryButton attempt={ask} testId="translation-retry" />}
              </span>
            ) : t("translation.resultPlaceholder"))}
          </div>
        </section>
      </div>
      {error && <p className="translation__error" role="alert" data-testid="translation-page-error">{backend(error)}</p>}
    </div>
  );
}
