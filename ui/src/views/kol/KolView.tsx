import { useEffect, useRef, useState } from "react";
import { error_text } from "../../services/call";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { EmptyState } from "../../components/EmptyState";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { StatusLine } from "../../components/StatusLine";
import { Tabs } from "../../components/Tabs";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { TypedNameDeleteDialog } from "../../components/TypedNameDeleteDialog";
import * as kol from "../../api/kol";
import { list_inbox, list_inbox_continuity } from "../../api/matters";
import { list_works } from "../../api/works";
import { useI18n } from "../../services/i18n";
import { jobs } from "../../services/jobs";
import { full_time_text, now_field_value, parse_field } from "../../services/local_time";
import { markdown_to_text } from "../../services/markdown_text";
import { useStore } from "../../services/store";
import { navigate_to } from "../../services/page_events";
import type { ViewProps } from "../types";
import { ExpertForm } from "./ExpertForm";
import { DraftsTab, ExpertList, FollowupsTab, InsightsTab } from "./KolTabs";
import { MaterialsPanel } from "./MaterialsPanel";
import { material_available, num, pending_count, str, type Row } from "./kol_rules";

type Tab = "record" | "materials" | "drafts" | "insights" | "followups";
interface NoteForm { content: string; time: string; work: string; inbox: string }
interface Lists { notes: Row[]; drafts: Row[]; insights: Row[]; followups: Row[]; materials: Row[] }
const EMPTY: Lists = { notes: [], drafts: [], insights: [], followups: [], materials: [] };

// Unsent notes live as long as the page does, never on disk.
const unsent = new Map<number, NoteForm>();
const blank_form = (): NoteForm => ({ content: "", time: now_field_value(), work: "", inbox: "" });
const rows = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);

export function KolView({ destination }: ViewProps) {
  const { t, lang } = useI18n();
  const job_list = useStore(jobs);
  const [experts, set_experts] = useState<Row[]>([]);
  const [works, set_works] = useState<Row[]>([]);
  const [inbox, set_inbox] = useState<Row[]>([]);
  const [selected, set_selected] = useState<number | null>(destination.id ?? destination.expertId ?? null);
  const [lists, set_lists] = useState<Lists>(EMPTY);
  const [draft_id, set_draft_id] = useState<number | null>(destination.draftId ?? null);
  const [tab, set_tab] = useState<Tab>(destination.materialId ? "materials" : destination.draftId ? "drafts" : destination.insightId ? "insights" : "record");
  const [category, set_category] = useState("");
  const [busy, set_busy] = useState(false);
  const [status, set_status] = useState("");
  const [error, set_error] = useState("");
  const [form, set_form] = useState<NoteForm>(() => unsent.get(selected ?? -1) ?? blank_form());
  const [editing, set_editing] = useState<Row | null>(null);
  const [deleting, set_deleting] = useState<Row | null>(null);
  const [delete_error, set_delete_error] = useState("");
  const current = useRef(selected);
  current.current = selected;
  // The note or insight named on opening, until the first load has drawn it.
  const focus = useRef(destination.noteId ? `kol-note-${destination.noteId}` : destination.insightId ? `kol-insight-${destination.insightId}` : "");
  const view_ref = useRef<HTMLDivElement>(null);
  const continuity_for = useRef("");

  const analysis_running = job_list.some((j) => j.command === "analyze_kol" && j.status === "running");
  const expert = experts.find((e) => e.id === selected) ?? null;
  const available = material_available(lists.notes, lists.materials);

  const load = async (which = selected) => {
    try {
      const [e, n, d, i, f, m] = await Promise.all([
        kol.list_kol_experts(), kol.list_kol_notes(which), kol.list_kol_drafts(which),
        kol.list_kol_insights(which), kol.list_kol_followups(which),
        which === null ? Promise.resolve([]) : kol.list_kol_materials(which),
      ]);
      if (current.current !== which) return;
      set_experts(rows(e));
      const drafts = rows(d);
      set_lists({ notes: rows(n), drafts, insights: rows(i), followups: rows(f), materials: rows(m) });
      set_draft_id((id) => (drafts.some((x) => x.id === id) ? id : num(drafts[0]?.id)));
    } catch (failure) {
      set_error(error_text(failure));
    }
  };

  useEffect(() => {
    list_works().then((w) => set_works(rows(w)), (f) => set_error(error_text(f)));
    list_inbox().then((i) => set_inbox(rows(i)), () => {});
  }, []);

  useEffect(() => {
    void load(selected);
    const timer = window.setInterval(() => {
      const which = current.current;
      kol.list_kol_drafts(which).then((d) => {
        if (current.current !== which) return;
        const drafts = rows(d);
        set_lists((l) => ({ ...l, drafts }));
        set_draft_id((id) => id ?? num(drafts[0]?.id));
      }, () => {});
    }, 2400);
    return () => window.clearInterval(timer);
  }, [selected]);

  useEffect(() => {
    if (selected !== null) unsent.set(selected, form);
  }, [form]);

  useEffect(() => {
    if (!focus.current || lists === EMPTY) return;
    view_ref.current?.querySelector(`[data-testid="${focus.current}"]`)?.scrollIntoView({ block: "center" });
    focus.current = "";
  }, [lists]);

  // The inbox item's text, and the project it was captured in when that is still open.
  const choose_inbox = (value: string) => {
    const item = inbox.find((i) => String(i.id) === value);
    const who = selected;
    continuity_for.current = value;
    set_form((f) => ({ ...f, inbox: value, content: item ? str(item.content) : f.content }));
    if (!item) return;
    list_inbox_continuity().then((list) => {
      if (continuity_for.current !== value || current.current !== who) return;
      const entry = rows(list).find((c) => String(c.inbox_id) === value);
      const work = works.find((w) => w.id === entry?.work_id && w.status !== "archived");
      set_form((f) => (f.inbox === value ? { ...f, work: work ? String(work.id) : "" } : f));
    }, (failure) => set_error(error_text(failure)));
  };

  const select = (id: number | null) => {
    if (id === selected) return;
    if (selected !== null) unsent.set(selected, form);
    const restored = id !== null ? unsent.get(id) : undefined;
    set_form(restored ?? blank_form());
    set_status(restored?.content ? t("kol.unsentNoteRestored") : "");
    set_draft_id(null);
    set_tab("record");
    set_lists(EMPTY);
    set_selected(id);
  };

  const analyze = async (purpose: "organize" | "prepare" | "synthesize", expert_id = selected) => {
    const which = selected;
    set_busy(true);
    set_error("");
    set_status(t("kol.analysisContinuesBackground"));
    try {
      const result = await kol.analyze_kol(purpose === "synthesize" ? null : expert_id, purpose, lang);
      if (current.current !== which) return;
      const target = purpose === "synthesize" ? null : which;
      if (target !== which) select(target);
      current.current = target;
      await load(target);
      set_draft_id(num(result?.draft_id));
      set_tab("drafts");
      set_status(t("kol.draftReadyReview"));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  const capture = async (organize: boolean) => {
    if (selected === null || busy) return;
    const occurred = parse_field(form.time);
    if (occurred === null) {
      set_error(t("kol.invalidDate"));
      return;
    }
    const snapshot = form;
    const who = selected;
    unsent.set(who, snapshot);
    set_busy(true);
    set_error("");
    try {
      await kol.capture_kol_note({
        expertId: who, workId: snapshot.work ? Number(snapshot.work) : null, inboxId: snapshot.inbox ? Number(snapshot.inbox) : null,
        content: snapshot.content, occurredAt: occurred,
      });
      if (unsent.get(who) === snapshot) unsent.delete(who);
      set_busy(false);
      if (current.current === who) {
        set_form((f) => (f === snapshot ? { ...f, content: "", inbox: "" } : f));
        set_status(t("kol.originalNoteSaved"));
        await load(who);
        if (organize) await analyze("organize", who);
      } else if (organize) {
        void kol.analyze_kol(who, "organize", lang).catch(() => {});
      }
    } catch (failure) {
      set_error(error_text(failure));
      set_busy(false);
    }
  };

  const save_expert = async (row: Row) => {
    set_busy(true);
    try {
      const saved = await kol.save_kol_expert(row);
      set_editing(null);
      if (saved.id === selected) await load();
      else select(num(saved.id));
    } catch (failure) {
      set_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  const remove_expert = async (typed: string) => {
    if (!deleting) return;
    set_busy(true);
    set_delete_error("");
    try {
      const result = await kol.delete_kol_expert(deleting.id, typed.trim(), deleting.revision);
      set_deleting(null);
      select(null);
      set_status(num(result?.pending_cleanup)
        ? t("kol.expertRemovedOccupied")
        : t("kol.expertDedicatedRecords"));
    } catch (failure) {
      set_delete_error(error_text(failure));
    } finally {
      set_busy(false);
    }
  };

  // "Draft ready" is no longer true once the draft is confirmed or rejected.
  const decided = (decision: "confirm" | "save" | "reject") => {
    if (decision !== "save") set_status("");
    void load();
  };

  const analysis_blocked = busy || analysis_running;
  const TABS: [Tab, string][] = [
    ["record", t("kol.record")], ["materials", t("kol.materials")],
    ["drafts", `${t("kol.drafts")} · ${pending_count(lists.drafts)}`], ["insights", t("kol.insights")],
    ["followups", t("kol.followUps")],
  ];
  const can_save = !!form.content.trim() && !!form.time;

  return (
    <div className="view view--kol" data-testid="view-kol" ref={view_ref}>
      <div className="kol-page" data-testid="kol-page">
        <header className="page-head">
          <div className="page-head__titles">
            <h2 className="view__heading">{t("kol.expertsInsights")}</h2>
            <p className="hint">{t("kol.captureWhatHeard")}</p>
          </div>
          <div className="page-head__actions">
            <Button kind="secondary" testId="kol-synthesize" disabled={analysis_blocked || experts.length === 0} onClick={() => analyze("synthesize")}>
              {t("kol.findPatternsAcross")}
            </Button>
            <Button testId="kol-new" icon="plus" onClick={() => set_editing({})}>{t("kol.addExpert")}</Button>
          </div>
        </header>
        {error ? <StatusLine message={error} onDismiss={() => set_error("")} /> : (
          <p className="hint kol-status" role="status">
            {analysis_running ? t("kol.aiAnalysisContinues") : status}
          </p>
        )}
        <div className="kol-layout">
          <ExpertList experts={experts} selected={selected} select={select} />
          <main className="kol-main">
            <Card
              level={3}
              title={expert ? str(expert.name) : t("kol.lookAcrossConversations")}
              subtitle={expert ? [expert.institution, expert.department, expert.specialty].map(str).filter(Boolean).join(" · ")
                : t("kol.practiceBarriersEvidence")}
              actions={expert && <>
                <Button kind="quiet" size="s" testId="kol-ask-workbench" onClick={() => navigate_to({ view: "qa", expertId: num(expert.id) ?? undefined })}>{t("kol.askWorkbench")}</Button>
                <Button kind="quiet" size="s" testId="kol-edit-profile" onClick={() => set_editing(expert)}>{t("kol.editProfileAction")}</Button>
                <Button kind="quiet" size="s" testId="kol-delete" onClick={() => { set_delete_error(""); set_deleting(expert); }}>{t("common.delete")}</Button>
                <Button kind="secondary" size="s" disabled={analysis_blocked || !available} onClick={() => analyze("prepare")}>{t("kol.prepareNextAction")}</Button>
              </>}
            >
              {expert && str(expert.summary) && <p className="pre-wrap kol-summary">{markdown_to_text(str(expert.summary))}</p>}
            </Card>
            <Tabs label={t("kol.expertRecords")} value={tab} onChange={set_tab}
              items={TABS.map(([value, label]) => ({ value, label, testId: `kol-tab-${value}` }))}>
              {tab === "record" && (
                <div className="kol-tab">
                  {expert && !expert.archived && (
                    <Card className="kol-note-form" title={t("kol.whatStoodOut")}
                      subtitle={t("kol.fewNaturalSentences")}>
                      <details className="fold">
                        <summary>{t("kol.useExistingInbox")}</summary>
                        <div className="fold__body">
                          <Field label={t("kol.inboxNote")} hint={t("kol.keepsOriginalNote")}>
                            <Select testId="kol-inbox" value={form.inbox} onChange={choose_inbox}
                              options={[{ value: "", label: t("kol.writeNewNote") },
                                ...inbox.map((i) => ({ value: String(i.id), label: str(i.content).slice(0, 80) }))]} />
                          </Field>
                        </div>
                      </details>
                      <Field label={t("kol.whatSaid")}>
                        <TextArea testId="kol-note" rows={5} maxLength={20000} readOnly={!!form.inbox} value={form.content}
                          placeholder={t("kol.whatDidExpert")}
                          onChange={(content) => set_form({ ...form, content })} />
                      </Field>
                      <div className="form-columns">
                        <Field label={t("kol.time")}>
                          <TextInput type="datetime-local" value={form.time} onChange={(time) => set_form({ ...form, time })} />
                        </Field>
                        <Field label={t("kol.projectOptional")}>
                          <Select testId="kol-note-work" value={form.work} onChange={(work) => set_form({ ...form, work })}
                            options={[{ value: "", label: t("kol.independentClarify") },
                              ...works.map((w) => ({ value: String(w.id), label: str(w.title) }))]} />
                        </Field>
                      </div>
                      <div className="actions">
                        {lists.notes.length > 0 && (
                          <Button kind="quiet" disabled={analysis_blocked} onClick={() => analyze("organize")}>{t("kol.organizeSavedInteractions")}</Button>
                        )}
                        <Button testId="kol-save-note" kind="secondary" disabled={busy || !can_save} onClick={() => capture(false)}>{t("kol.justSaveNow")}</Button>
                        <Button testId="kol-save-analyze" disabled={analysis_blocked || !can_save} onClick={() => capture(true)}>{t("kol.saveLetAi")}</Button>
                      </div>
                    </Card>
                  )}
                  {!expert && (
                    <EmptyState compact title={t("kol.pickExpertRecord")}
                      description={t("kol.sharedInsightsAppear")} />
                  )}
                  <h4 className="section-title">{t("kol.originalInteractions")}</h4>
                  {lists.notes.length === 0 && <p className="hint">{t("kol.noInteractionsYet")}</p>}
                  <ul className="list-rows">
                    {lists.notes.map((n) => (
                      <li key={String(n.id)}>
                        <ListRow testId={`kol-note-${n.id}`} className={n.id === destination.noteId ? "is-focused" : undefined} highlighted={n.id === destination.noteId}
                          title={[n.name, n.institution, n.department].map(str).filter(Boolean).join(" · ")}
                          meta={`${full_time_text(num(n.occurred_at) ?? 0)}${str(n.project_title) ? ` · ${str(n.project_title)}` : ""}`}>
                          <p className="pre-wrap">{str(n.content)}</p>
                        </ListRow>
                      </li>
                    ))}
                  </ul>
                </div>
              )}
              {tab === "materials" && (expert ? (
                <div className="kol-tab">
                  <MaterialsPanel expertId={num(expert.id)!} focusId={destination.materialId} onChanged={() => void load()} />
                  <div className="actions">
                    <Button kind="secondary" disabled={analysis_blocked || !available} onClick={() => analyze("organize")}>{t("kol.analyzeAvailableMaterials")}</Button>
                  </div>
                </div>
              ) : <EmptyState compact title={t("kol.selectExpertManage")} />)}
              {tab === "drafts" && <DraftsTab drafts={lists.drafts} draft_id={draft_id} set_draft_id={set_draft_id} works={works} onDone={decided} />}
              {tab === "insights" && (
                <InsightsTab insights={lists.insights} drafts={lists.drafts} category={category} set_category={set_category}
                  focusedId={destination.insightId} onStatus={set_status} onError={set_error} />
              )}
              {tab === "followups" && <FollowupsTab followups={lists.followups} works={works} />}
            </Tabs>
          </main>
        </div>
      </div>
      {editing && <ExpertForm row={editing} works={works} busy={busy} onSave={save_expert} onClose={() => set_editing(null)} />}
      <TypedNameDeleteDialog open={deleting !== null} title={t("kol.deleteExpert")} name={str(deleting?.name)} busy={busy}
        error={delete_error} onConfirm={remove_expert} onClose={() => set_deleting(null)} testId="kol-delete">
        <p className="record-preview__title">{str(deleting?.institution)}{str(deleting?.department) ? ` · ${str(deleting?.department)}` : ""}</p>
        <p>{t("kol.deletesProfileInteractions")}</p>
      </TypedNameDeleteDialog>
    </div>
  );
}
