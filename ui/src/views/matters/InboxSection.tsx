import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  convert_inbox_to_calendar, convert_inbox_to_resume_point, convert_inbox_to_task, convert_inbox_to_waiting, delete_inbox_item,
  list_inbox, list_inbox_continuity, organize_inbox_item, type InboxContinuity, type InboxItem, type Work,
} from "../../api/matters";
import { list_works } from "../../api/works";
import { Button } from "../../components/Button";
import { CaptureBox } from "../../components/CaptureBox";
import { Checkbox } from "../../components/Checkbox";
import { ClinicalLinkDisclosure } from "../../components/ClinicalLinkDisclosure";
import { Dialog } from "../../components/Dialog";
import { EmptyState } from "../../components/EmptyState";
import { Field } from "../../components/Field";
import { ProjectSelector } from "../../components/ProjectControls";
import { Select } from "../../components/Select";
import { TextArea } from "../../components/TextArea";
import { TextInput } from "../../components/TextInput";
import { jobs } from "../../services/jobs";
import { translate, useI18n } from "../../services/i18n";
import { full_time_text, now_field_value, parse_field } from "../../services/local_time";
import { bump, useRefresh } from "../../services/refresh";
import { useStoreSelect } from "../../services/store";
import { show_toast } from "../../services/toast";
import { navigate_to } from "../../services/page_events";
import { EventKindSelect, PrioritySelect, TimeField } from "../../components/ItemFields";
import { WindowedList } from "./WindowedList";
import { inbox_rows, organize_state, organizing_in_jobs, summary_destination } from "./inbox_state";

type ConvertType = "task" | "waiting" | "calendar" | "resume_point";

interface Conversion {
  item: InboxItem;
  project_mode: boolean;
  type: ConvertType;
  text: string;
  work: number | null;
  priority: string;
  due: string;
  waiting_for: string;
  follow_up: string;
  event_kind: string;
  start: string;
  end: string;
  error: string;
  busy: boolean;
}

interface CardActions {
  organize: (item: InboxItem) => void;
  convert: (item: InboxItem, type: ConvertType, project_mode: boolean) => void;
  remove: (item: InboxItem) => void;
}

/** One captured note: its text, what became of it, and its actions in one row. */
const InboxCard = memo(function InboxCard({
  item, state, organizing, works, deleting, actions,
}: {
  item: InboxItem;
  state: InboxContinuity | undefined;
  organizing: boolean;
  works: Work[];
  deleting: boolean;
  actions: CardActions;
}) {
  const { t, backend } = useI18n();
  const organize_as = organize_state(item, state);
  const running = organize_as.kind === "running" || organizing;
  const work = state?.work_id ?? null;
  return (
    <>
      <p className="item-row__content">{item.content}</p>
      <span className="item-row__meta">{full_time_text(item.created_at)}</span>
      {state && (
        <div className="continuity">
          {organize_as.kind === "review" ? (
            <p>{t("matters.inboxContinuity", { pending: state.pending_ids.length, deferred: state.deferred_ids.length })}</p>
          ) : running ? (
            <p>{t("inbox.organizingBackground")}</p>
          ) : state.last_job?.status === "completed" ? (
            <p>{t("inbox.organizedNoAdviceWaiting")}</p>
          ) : state.last_job && (state.last_job.status === "failed" || state.last_job.status === "interrupted") ? (
            <details>
              <summary>{t("inbox.organizingDidNotFinish")}</summary>
              <p>{backend(state.last_job.error ?? "")}</p>
            </details>
          ) : null}
          {work !== null && (
            <p>
              {t("inbox.recorded")}
              {works.find((w) => w.id === work)?.title ?? t("inbox.projectUnavailable")}
            </p>
          )}
          {state.destinations.length > 0 && (
            <p className="continuity__destinations">
              {t("inbox.saved")}{" "}
              {state.destinations.map((summary) => {
                const destination = summary_destination(summary);
                return (
                  <Button
                    key={`${summary.entity_kind}:${summary.entity_id}`}
                    variant="ghost"
                    disabled={destination === null}
                    onClick={() => destination && navigate_to(destination)}
                  >
                    {(summary.title || t("inbox.savedItem")) + (summary.available ? " ↗" : t("inbox.removed"))}
                  </Button>
                );
              })}
            </p>
          )}
        </div>
      )}
      <div className="item-row__actions">
        {organize_as.kind !== "complete" && (
          <Button
            variant="secondary"
            disabled={running && organize_as.kind !== "review"}
            onClick={() => (organize_as.kind === "review" ? navigate_to("review", organize_as.proposal) : actions.organize(item))}
          >
            {organize_as.kind === "review" ? t("inbox.reviewExistingAdvice") : running ? t("inbox.organizing") : t("inbox.organizeNote")}
          </Button>
        )}
        {organize_as.kind !== "complete" && item.processed_at === null && (
          <details className="arrange">
            <summary>{t("inbox.arrangeMyself")}</summary>
            <Button variant="ghost" onClick={() => actions.convert(item, "task", true)}>{t("inbox.toProject")}</Button>
            <Button variant="ghost" onClick={() => actions.convert(item, "task", false)}>{t("inbox.toTask")}</Button>
            <Button variant="ghost" onClick={() => actions.convert(item, "waiting", false)}>{t("inbox.toWaiting")}</Button>
            <Button variant="ghost" onClick={() => actions.convert(item, "calendar", false)}>{t("inbox.toCalendar")}</Button>
          </details>
        )}
        <Button variant="ghost" disabled={deleting} onClick={() => actions.remove(item)}>
          {t("common.delete")}
        </Button>
      </div>
      {item.processed_at === null && <ClinicalLinkDisclosure entityKind="inbox" entityId={item.id} />}
    </>
  );
});

/** Captured notes with what became of each, organizing and converting by hand. */
export function InboxSection({ focusId }: { focusId?: number }) {
  const { t } = useI18n();
  const [items, set_items] = useState<InboxItem[]>([]);
  const [continuity, set_continuity] = useState<Map<number, InboxContinuity>>(new Map());
  const [works, set_works] = useState<Work[]>([]);
  const [error, set_error] = useState("");
  const [include_organized, set_include_organized] = useState(false);
  const [asked, set_asked] = useState(false);
  const [conversion, set_conversion] = useState<Conversion | null>(null);
  const [deleting, set_deleting] = useState<{ item: InboxItem; busy: boolean; error: string } | null>(null);
  const organizing_key = useStoreSelect(jobs, organizing_in_jobs);
  const organizing = useMemo(() => new Set(organizing_key.split(",").filter(Boolean).map(Number)), [organizing_key]);
  const sequence = useRef(0);
  const revisions = [useRefresh("inbox"), useRefresh("works"), useRefresh("proposals"), useRefresh("analysis")];

  const load = useCallback(async () => {
    const mine = ++sequence.current;
    try {
      const [list, states] = await Promise.all([list_inbox(), list_inbox_continuity()]);
      if (mine !== sequence.current) return;
      set_items(list);
      set_continuity(new Map(states.map((state) => [state.inbox_id, state])));
    } catch (failure) {
      if (mine === sequence.current) set_error((failure as Error).message);
    }
  }, []);

  useEffect(() => {
    void load();
    list_works().then(set_works, (failure: Error) => set_error(failure.message));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load, ...revisions]);

  useEffect(() => {
    if (focusId) set_include_organized(true);
  }, [focusId]);

  const rows = useMemo(() => inbox_rows(items, continuity, include_organized), [items, continuity, include_organized]);
  const unprocessed = useMemo(() => items.filter((item) => item.processed_at === null).length, [items]);
  const focus_index = focusId ? rows.findIndex((item) => item.id === focusId) : -1;

  const organize = async (item: InboxItem) => {
    set_error("");
    set_asked(true);
    try {
      await organize_inbox_item(item.id);
    } catch (failure) {
      set_error((failure as Error).message);
    }
    void load();
  };

  const open_conversion = (item: InboxItem, type: ConvertType, project_mode: boolean) => {
    const captured = continuity.get(item.id)?.work_id ?? null;
    const open_work = works.some((w) => w.id === captured && w.status !== "archived") ? captured : null;
    set_conversion({
      item, project_mode, type, text: item.content, work: open_work, priority: "normal", due: "", waiting_for: "",
      follow_up: "", event_kind: "other", start: now_field_value(), end: "", error: "", busy: false,
    });
  };

  const confirm_conversion = async () => {
    if (!conversion) return;
    const c = conversion;
    const fail = (text: string) => set_conversion({ ...c, error: text, busy: false });
    const text = c.text.trim();
    if (text === "") return fail(t("common.required"));
    if ((c.project_mode || c.type === "resume_point") && c.work === null) return fail(t("inbox.chooseProject"));
    let convert: () => Promise<unknown>;
    if (c.type === "task") {
      const args = { inboxId: c.item.id, workId: c.work, title: text, priority: c.priority, dueAt: parse_field(c.due), notes: null };
      convert = () => convert_inbox_to_task(args);
    } else if (c.type === "waiting") {
      const args = { inboxId: c.item.id, workId: c.work, title: text, waitingFor: c.waiting_for.trim(), followUpAt: parse_field(c.follow_up) };
      convert = () => convert_inbox_to_waiting(args);
    } else if (c.type === "calendar") {
      const start = parse_field(c.start);
      if (start === null) return fail(t("inbox.invalidStart"));
      const end = parse_field(c.end);
      if (end !== null && end < start) return fail(t("inbox.endBeforeStart"));
      const args = { inboxId: c.item.id, workId: c.work, title: text, startAt: start, endAt: end, allDay: false, kind: c.event_kind };
      convert = () => convert_inbox_to_calendar(args);
    } else {
      const args = { inboxId: c.item.id, workId: c.work, currentState: text };
      convert = () => convert_inbox_to_resume_point(args);
    }
    set_conversion({ ...c, busy: true, error: "" });
    try {
      await convert();
      show_toast(() => translate("settings.saved"), "success");
      bump("inbox", "tasks", "waiting", "calendar", "works", "brief");
      set_conversion(null);
      void load();
    } catch (failure) {
      fail((failure as Error).message);
    }
  };

  const confirm_delete = async () => {
    if (!deleting) return;
    set_deleting({ ...deleting, busy: true, error: "" });
    try {
      await delete_inbox_item(deleting.item.id);
      set_deleting(null);
      bump("inbox", "works", "proposals", "analysis", "brief");
      void load();
    } catch (failure) {
      set_deleting({ ...deleting, busy: false, error: (failure as Error).message });
    }
  };

  // The cards call back through one object that keeps its identity, so a card that did not
  // change is not drawn again when the section renders.
  const latest = useRef({ organize, open_conversion, set_deleting });
  latest.current = { organize, open_conversion, set_deleting };
  const actions = useMemo<CardActions>(() => ({
    organize: (item) => void latest.current.organize(item),
    convert: (item, type, project_mode) => latest.current.open_conversion(item, type, project_mode),
    remove: (item) => latest.current.set_deleting({ item, busy: false, error: "" }),
  }), []);

  const type_title = (type: ConvertType) => t(type === "resume_point" ? "inbox.progress" : `proposal.kind.${type}`);

  return (
    <section className="inbox-section" aria-label={t("inbox.title")}>
      <div className="matters-list__head">
        <h3>{t("inbox.title")}</h3>
        <span className="count" data-testid="inbox-count">{unprocessed}</span>
      </div>
      <p className="hint">{t("inbox.hint")}</p>
      {error && <p className="field-error" role="alert">{error}</p>}
      <CaptureBox context={{}} />
      <Checkbox checked={include_organized} onChange={set_include_organized} label={t("inbox.includeOrganizedNotes")} />
      {asked && (
        <p className="hint" role="status">
          {t("inbox.continueWorkingWhileNote")}{" "}
          <Button variant="ghost" onClick={() => navigate_to("review")}>{t("capture.reviewSuggestions")}</Button>
        </p>
      )}
      {rows.length === 0 ? (
        <EmptyState title={t("inbox.empty")} compact />
      ) : (
        <WindowedList
          items={rows}
          itemKey={(item) => item.id}
          estimate={150}
          label={t("inbox.title")}
          testId="inbox-rows"
          keep={focus_index >= 0 ? focus_index : undefined}
          center={focus_index >= 0 ? focus_index : undefined}
          rowClass={(item) => `item-row${item.processed_at !== null ? " is-processed" : ""}${item.id === focusId ? " is-focused" : ""}`}
          rowProps={(item) => ({ "data-inbox-id": item.id, "data-testid": "inbox-row" })}
          render={(item) => (
            <InboxCard
              item={item}
              state={continuity.get(item.id)}
              organizing={organizing.has(item.id)}
              works={works}
              deleting={deleting !== null}
              actions={actions}
            />
          )}
        />
      )}

      {conversion && (
        <Dialog
          open
          title={conversion.project_mode ? t("inbox.toProject") : t("inbox.convertTitle", { type: type_title(conversion.type) })}
          onClose={() => set_conversion(null)}
          onSubmit={() => void confirm_conversion()}
          dismissible={!conversion.busy}
          footer={
            <>
              <Button variant="secondary" disabled={conversion.busy} onClick={() => set_conversion(null)}>{t("common.cancel")}</Button>
              <Button type="submit" loading={conversion.busy}>{t("inbox.confirmSave")}</Button>
            </>
          }
        >
          {conversion.project_mode && (
            <>
              <p className="hint">{t("inbox.projectHint")}</p>
              <Field label={t("inbox.projectType")}>
                <Select value={conversion.type} onChange={(type) => set_conversion({ ...conversion, type: type as ConvertType })} options={[
                  { value: "task", label: t("proposal.kind.task") }, { value: "waiting", label: t("proposal.kind.waiting") },
                  { value: "calendar", label: t("proposal.kind.calendar") }, { value: "resume_point", label: t("inbox.progress") },
                ]} />
              </Field>
            </>
          )}
          <Field label={conversion.type === "resume_point" ? t("aiReview.currentState") : t("aiReview.titleField")} required>
            <TextArea rows={3} value={conversion.text} onChange={(text) => set_conversion({ ...conversion, text })} />
          </Field>
          <ProjectSelector
            works={works}
            value={conversion.work}
            required={conversion.project_mode || conversion.type === "resume_point"}
            onChange={(work) => set_conversion({ ...conversion, work })}
          />
          <p className="hint">{t("scope.itemHint")}</p>
          {conversion.type === "task" && (
            <>
              <PrioritySelect value={conversion.priority} onChange={(priority) => set_conversion({ ...conversion, priority })} />
              <TimeField label={t("task.due")} value={conversion.due} onChange={(due) => set_conversion({ ...conversion, due })} />
            </>
          )}
          {conversion.type === "waiting" && (
            <>
              <Field label={t("waiting.for")}>
                <TextInput value={conversion.waiting_for} onChange={(waiting_for) => set_conversion({ ...conversion, waiting_for })} />
              </Field>
              <TimeField label={t("common.followUpTime")} value={conversion.follow_up} onChange={(follow_up) => set_conversion({ ...conversion, follow_up })} />
            </>
          )}
          {conversion.type === "calendar" && (
            <>
              <EventKindSelect label={t("aiReview.eventKind")} value={conversion.event_kind} onChange={(event_kind) => set_conversion({ ...conversion, event_kind })} />
              <TimeField label={t("calendar.start")} value={conversion.start} onChange={(start) => set_conversion({ ...conversion, start })} />
              <TimeField label={t("calendar.endPlaceholder")} value={conversion.end} onChange={(end) => set_conversion({ ...conversion, end })} />
            </>
          )}
          {conversion.error && <p className="field-error" role="alert">{conversion.error}</p>}
        </Dialog>
      )}

      {deleting && (
        <Dialog
          open
          title={t("inbox.deleteInboxRecord")}
          onClose={() => set_deleting(null)}
          dismissible={!deleting.busy}
          footer={
            <>
              <Button variant="secondary" disabled={deleting.busy} onClick={() => set_deleting(null)}>{t("common.cancel")}</Button>
              <Button variant="danger" loading={deleting.busy} onClick={() => void confirm_delete()}>{t("common.delete")}</Button>
            </>
          }
        >
          <p className="record-preview__title">{deleting.item.content}</p>
          <p>{t("inbox.removesOnlyOriginalInbox")}</p>
          {deleting.error && <p className="field-error" role="alert">{deleting.error}</p>}
        </Dialog>
      )}
    </section>
  );
}
