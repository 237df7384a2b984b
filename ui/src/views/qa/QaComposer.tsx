import type { Work } from "../../api/matters";
import { Button } from "../../components/Button";
import { StatusLine } from "../../components/StatusLine";
import { TextArea } from "../../components/TextArea";
import { useI18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import { navigate_to } from "../../services/page_events";
import { work_title } from "./qa_labels";
import type { Conversation } from "./use_conversation";
import type { ScopePicker } from "./use_scope_picker";

/** Above the composer: the last notice, else the way to Settings while no model can answer. */
export function QaNotice({ notice, noModel, onDismiss }: { notice: string; noModel: boolean; onDismiss: () => void }) {
  const { t } = useI18n();
  if (notice) return <div data-testid="qa-notice"><StatusLine message={notice} onDismiss={onDismiss} /></div>;
  if (!noModel) return null;
  return (
    <Button kind="quiet" className="qa__no-model" onClick={() => navigate_to("settings")} testId="qa-no-model">
      {t("qa.noModel")}
    </Button>
  );
}

/** The question box with its focus (the expert, the works chosen with "@") and the send button. */
type Focus = Pick<Conversation, "expert" | "scope" | "set_scope">;

export function QaComposer({ question, box, focus, picker, works, fixed, sendDisabled, thinking, onSend }: {
  question: string; box: Conversation["box"]; focus: Focus; picker: ScopePicker; works: Work[]; fixed: number[];
  sendDisabled: boolean; thinking: boolean; onSend: () => void;
}) {
  const { t } = useI18n();
  const { expert, scope } = focus;
  return (
    <div className="qa__composer">
      <ScopeTags focus={focus} works={works} fixed={fixed} />
      {picker.open && <ScopeChoices picker={picker} />}
      <TextArea
        ref={box}
        rows={2}
        value={question}
        aria-label={t("qa.yourQuestion")}
        placeholder={t("qa.questionPlaceholder")}
        onChange={(value) => picker.on_input(value, box.current?.selectionStart ?? value.length)}
        onKeyDown={picker.on_key}
        testId="qa-question"
        className="qa__question"
      />
      <div className="qa__composer-foot">
        <Button kind="quiet" size="s" onClick={picker.toggle}>
          @ {scope.length > 0 || expert.on ? t("qa.addProject") : t("qa.allInformation")}
        </Button>
        <span className="hint qa__keys">{t("qa.keysHint")}</span>
        <Button testId="qa-send" aria-label={t("qa.sendQuestion")} disabled={sendDisabled} onClick={onSend}>
          {thinking ? t("qa.thinking") : t("qa.send")}
        </Button>
      </div>
      <p className="hint">{t("qa.answersHint")}</p>
    </div>
  );
}

function ScopeTags({ focus, works, fixed }: { focus: Focus; works: Work[]; fixed: number[] }) {
  const { t } = useI18n();
  const { expert, scope, set_scope } = focus;
  const title = (id: number) => work_title(works, id, t);
  return (
    <div className="qa__scope" data-testid="qa-scope">
      {expert.on && <span className="badge">{t("qa.expertFocus")}{expert.label}{expert.id === null ? t("qa.deletedSuffix") : ""}</span>}
      {scope.map((id) => (
        <span key={id} className="badge qa__tag" data-testid="qa-scope-tag">
          @ {title(id)}
          {!fixed.includes(id) && (
            <Button kind="quiet" size="s" icon="close" className="qa__tag-remove" aria-label={`${t("qa.removeFocus")}${title(id)}`}
              onClick={() => set_scope((now) => now.filter((x) => x !== id))} />
          )}
        </span>
      ))}
      {scope.length > 0 && !expert.on && <Button kind="quiet" size="s" onClick={() => set_scope([])}>{t("qa.restoreAll")}</Button>}
      {scope.length === 0 && (
        <span className="hint">{expert.on ? t("qa.scopeExpert") : t("qa.scopeAll")}</span>
      )}
    </div>
  );
}

function ScopeChoices({ picker }: { picker: ScopePicker }) {
  const { t } = useI18n();
  const { candidates, highlight } = picker;
  return (
    <div className="qa__picker" role="listbox" aria-label={t("qa.focusAProject")} data-testid="qa-picker">
      {candidates.length === 0 && <p className="hint">{t("qa.noMatchingProjects")}</p>}
      {candidates.map((work, i) => (
        <button key={work.id} type="button" role="option" aria-selected={i === highlight} className={`picker__option${i === highlight ? " is-active" : ""}`} onClick={() => picker.pick(work)}>
          {markdown_to_text(work.title)}{work.archived_at ? t("qa.archivedSuffix") : ""}
        </button>
      ))}
    </div>
  );
}
