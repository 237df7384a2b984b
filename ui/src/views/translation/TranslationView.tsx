import { useEffect, useRef, useState } from "react";
import { TextArea } from "../../components/TextArea";
import { code_label } from "../../i18n/codes";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { jobs, poll_jobs, start_job, type Job } from "../../services/jobs";
import { markdown_to_text } from "../../services/markdown_text";
import { useStore } from "../../services/store";
import type { ViewProps } from "../types";
import {
  as_style, char_count, direction_label, job_outcome, latest_translation, MAX_SOURCE_CHARS, translation_running, type Style,
} from "./translation_rules";

// Outlives the page, so that leaving and coming back restores what was there.
const kept = { source: "", result: "", style: "written" as Style };

export function TranslationView(_props: ViewProps) {
  const { t } = useI18n();
  const list = useStore(jobs);
  const [source, set_source] = useState(kept.source);
  const [result, set_result] = useState(kept.result);
  const [style, set_style] = useState<Style>(kept.style);
  const [error, set_error] = useState("");
  const starting = useRef(false);
  const shown = useRef({ source, style });
  shown.current = { source, style };
  const running = translation_running(list);

  useEffect(() => {
    kept.source = source;
    kept.result = result;
    kept.style = style;
  }, [source, result, style]);

  const apply = (job: Job | undefined, on_screen: { source: string; style: Style }) => {
    const outcome = job_outcome(job, on_screen.source, on_screen.style);
    if (outcome && "result" in outcome) set_result(outcome.result);
    else if (outcome) set_error(outcome.error);
  };

  useEffect(() => {
    let live = true;
    poll_jobs()
      .catch(() => {})
      .then(() => {
        if (!live || shown.current.source !== "") return;
        const job = latest_translation(jobs.get());
        if (!job) return;
        const restored = { source: String(job.args.input ?? ""), style: as_style(job.args.style) };
        set_source(restored.source);
        set_style(restored.style);
        apply(job, restored);
      });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => apply(latest_translation(list), shown.current), [list]);

  const translate = async () => {
    if (source.trim() === "" || running || starting.current) return;
    starting.current = true;
    set_error("");
    try {
      // Only the admission is awaited: the job list brings the outcome, so the button
      // takes the next click as soon as the job has ended.
      await start_job("translate_text", { input: source, style });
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
  };

  const direction = direction_label(source);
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
              {result ? t("translation.resultReady") : t("translation.resultEmpty")}
            </span>
            {result && (
              <Button variant="ghost" aria-label={t("translation.copy")} onClick={() => void copy()} testId="translation-copy">
                <Icon name="copy" size={16} /> {t("translation.copy")}
              </Button>
            )}
          </div>
          <div className={`translation__text translation__result${result ? "" : " is-empty"}`} data-testid="translation-result">
            {result || t("translation.resultPlaceholder")}
          </div>
        </section>
      </div>
      {error && <p className="translation__error" role="alert" data-testid="translation-error">{error}</p>}
    </div>
  );
}
