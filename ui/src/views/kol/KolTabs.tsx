import { useState } from "react";
import { Button } from "../../components/Button";
import { EmptyState } from "../../components/EmptyState";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { TextInput } from "../../components/TextInput";
import { useI18n } from "../../services/i18n";
import { date_text, full_time_text } from "../../services/local_time";
import { navigate_to } from "../../services/page_events";
import { DraftEditor } from "./DraftEditor";
import { InsightCard } from "./InsightCard";
import { CATEGORIES, categories_of, draft_status_label, matches_search, num, str, type Row } from "./kol_rules";

/** The experts, found by name, institution or focus; "all experts" first. */
export function ExpertList({ experts, selected, select }: { experts: Row[]; selected: number | null; select: (id: number | null) => void }) {
  const { t } = useI18n();
  const [search, set_search] = useState("");
  return (
    <aside className="kol-experts">
      <Field label={t("kol.findExpert")}>
        <TextInput type="search" testId="kol-search" placeholder={t("kol.nameInstitutionFocus")} value={search} onChange={set_search} />
      </Field>
      <ul className="list-rows">
        <li>
          <ListRow title={t("kol.allExpertsShared")} selected={selected === null} onClick={() => select(null)} testId="kol-expert-all" />
        </li>
        {experts.filter((e) => matches_search(e, search)).map((e) => (
          <li key={String(e.id)}>
            <ListRow
              testId={`kol-expert-${e.id}`}
              selected={e.id === selected}
              onClick={() => select(num(e.id))}
              title={`${str(e.name)}${e.archived ? t("kol.archived") : ""}`}
              meta={<>
                <span className="kol-experts__place">{str(e.institution)}{str(e.department) ? ` · ${str(e.department)}` : ""}</span>
                <span>{t("kol.interactionCount", { count: num(e.note_count) ?? 0 })}{num(e.last_contact) ? ` · ${date_text(num(e.last_contact)!)}` : ""}</span>
              </>}
            />
          </li>
        ))}
      </ul>
      {experts.length === 0 && <p className="hint">{t("kol.addExpertAfter")}</p>}
    </aside>
  );
}

/** The drafts of the expert in view, one open in the editor. */
export function DraftsTab({ drafts, draft_id, set_draft_id, works, onDone }: {
  drafts: Row[]; draft_id: number | null; set_draft_id: (id: number | null) => void; works: Row[]; onDone: (decision: "confirm" | "save" | "reject") => void;
}) {
  const { t, lang } = useI18n();
  const en = lang === "en-US";
  const draft = drafts.find((d) => d.id === draft_id) ?? null;
  return (
    <div className="kol-tab">
      {drafts.length > 0 && (
        <div className="chips" role="group" aria-label={t("kol.drafts")}>
          {drafts.map((d) => (
            <Button key={String(d.id)} size="s" kind={d.id === draft_id ? "secondary" : "quiet"} aria-pressed={d.id === draft_id}
              className={d.id === draft_id ? "is-active" : undefined} onClick={() => set_draft_id(num(d.id))}>
              #{String(d.id)} · {str(d.name) || t("kol.allExperts")} · {draft_status_label(d.status, en)}
            </Button>
          ))}
        </div>
      )}
      {draft ? <DraftEditor key={`${draft.id}:${draft.revision}`} draft={draft} works={works} onDone={onDone} />
        : <EmptyState compact title={t("kol.recordInteractionThen")} />}
    </div>
  );
}

/** The confirmed insights, filtered by category. */
export function InsightsTab({ insights, drafts, category, set_category, focusedId, onStatus, onError }: {
  insights: Row[]; drafts: Row[]; category: string; set_category: (key: string) => void; focusedId?: number;
  onStatus: (text: string) => void; onError: (text: string) => void;
}) {
  const { t } = useI18n();
  const shown = insights.filter((i) => !category || categories_of(i).includes(category));
  const category_label = (key: string) => {
    const found = CATEGORIES.find(([k]) => k === key);
    return found ? t(found[1]) : key;
  };
  return (
    <div className="kol-tab">
      <div className="chips" role="group" aria-label={t("kol.insightCategories")}>
        {[["", t("kol.allCategories")] as [string, string], ...CATEGORIES.map(([key]) => [key, category_label(key)] as [string, string])].map(([key, label]) => (
          <Button key={key || "all"} size="s" kind={category === key ? "secondary" : "quiet"} aria-pressed={category === key} onClick={() => set_category(key)}>{label}</Button>
        ))}
      </div>
      {shown.length === 0 && <EmptyState compact title={t("kol.confirmedInsightsAppear")} />}
      {shown.map((i) => <InsightCard key={String(i.id)} insight={i} focused={i.id === focusedId} drafts={drafts} label={category_label} onStatus={onStatus} onError={onError} />)}
    </div>
  );
}

/** The open follow-ups of the expert's conversations, each continued where its item lives. */
export function FollowupsTab({ followups, works }: { followups: Row[]; works: Row[] }) {
  const { t } = useI18n();
  return (
    <div className="kol-tab">
      <div>
        <h4 className="section-title">{t("kol.keepConversationMoving")}</h4>
        <p className="hint">{t("kol.theseSameTasks")}</p>
      </div>
      {followups.length === 0 && <EmptyState compact title={t("kol.noOpenFollow")} />}
      <ul className="list-rows">
        {followups.map((f) => (
          <li key={String(f.id)}>
            <ListRow title={str(f.title)}
              meta={<>{str(f.name)} · {str(works.find((w) => w.id === f.work_id)?.title) || t("kol.independent")}{num(f.at) ? ` · ${full_time_text(num(f.at)!)}` : ""}</>}
              actions={<Button kind="quiet" size="s" onClick={() => navigate_to(followup_kind(f), f.entity_id)}>{t("kol.continue")} ↗</Button>} />
          </li>
        ))}
      </ul>
    </div>
  );
}

// A follow-up continues where its item lives: the task, waiting item, event or inbox note.
function followup_kind(followup: Row): string {
  const kind = str(followup.entity_kind);
  return kind === "calendar" || kind === "waiting" || kind === "inbox" ? kind : "task";
}
