import { useState } from "react";
import { Button } from "../../components/Button";
import { CaptureBox } from "../../components/CaptureBox";
import { Card } from "../../components/Card";
import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { set_project_category, start_workspace_work_draft, update_work } from "../../api/works";
import { status_label, useI18n } from "../../services/i18n";
import { bump } from "../../services/refresh";
import { show_toast } from "../../services/toast";
import { navigate_to } from "../../services/page_events";
import { message, type Detail, type Row } from "./detail";
import { RoundPanel } from "../../components/RoundPanel";
import { STATUSES } from "./WorkDialog";

interface ProjectHeadProps {
  detail: Detail;
  /** The folder the secretary organizes from: the first linked one. */
  draftFolder: number | null;
  organizing: boolean;
  categoryLabel: (category: unknown) => string;
  act: (step: () => Promise<unknown>, after?: () => void) => Promise<void>;
  onError: (text: string) => void;
  onChanged: () => void;
  onEdit: () => void;
  onArchive: () => void;
  onDelete: () => void;
}

/** The selected project's head: its settings, category, goal and what can be asked of it. */
export function ProjectHead({ detail, draftFolder, organizing, categoryLabel, act, onError, onChanged, onEdit, onArchive, onDelete }: ProjectHeadProps) {
  const { t } = useI18n();
  const work: Row = detail.work;
  const [capture_open, set_capture_open] = useState(false);
  const [category_busy, set_category_busy] = useState(false);
  const [starting, set_starting] = useState(false);

  const set_status = (status: string) =>
    void act(() => update_work({ id: work.id, title: work.title, status, summary: work.summary ?? null }), onChanged);

  const set_category = async (category: string | null) => {
    set_category_busy(true);
    await act(() => set_project_category({ workId: work.id, category, expectedRevision: work.revision }), () => {
      bump("works", "analysis");
      onChanged();
    });
    set_category_busy(false);
  };

  // The error line sits at the top of a long page, so a failure is also said where the user looks.
  const organize = async () => {
    if (organizing || starting) return;
    set_starting(true);
    onError("");
    try {
      await start_workspace_work_draft(draftFolder, work.id);
    } catch (failure) {
      onError(message(failure));
      show_toast(message(failure), "error", 6500);
    } finally {
      set_starting(false);
    }
  };

  return (
    <Card
      className="work-head"
      title={<span data-testid="work-title">{work.title}</span>}
      subtitle={<span className="badge" data-testid="work-category">{categoryLabel(work.category)}</span>}
      actions={<Button kind="danger" testId="work-delete" onClick={onDelete}>{t("work.deleteProject")}</Button>}
    >
      <details className="fold">
        <summary>{t("work.projectSettings")}</summary>
        <div className="row">
          {STATUSES.map((status) => (
            <Button key={status} variant={work.status === status ? "primary" : "secondary"} aria-pressed={work.status === status} onClick={() => set_status(status)}>
              {status_label(status)}
            </Button>
          ))}
          <Button variant="ghost" onClick={() => setTimeout(onEdit)}>{t("common.edit")}</Button>
          <Button variant="ghost" testId="work-archive" onClick={onArchive}>{t("common.archive")}</Button>
        </div>
      </details>
      <Field label={t("work.projectCategory")} className="work-head__category">
        <Select
          testId="work-category-select"
          value={work.category ?? ""}
          disabled={category_busy}
          onChange={(value) => void set_category(value || null)}
          options={[
            { value: "", label: t("work.unclassified") },
            { value: "clinical", label: categoryLabel("clinical") },
            { value: "non_clinical", label: categoryLabel("non_clinical") },
          ]}
        />
      </Field>
      <div>
        <h4>{t("work.goal")}</h4>
        <p>{work.summary || t("work.recordFewWordsOr")}</p>
      </div>
      <div className="row">
        <Button variant="secondary" onClick={() => navigate_to({ view: "qa", workId: work.id })}>{t("work.askAboutProject")}</Button>
        <Button variant="secondary" onClick={() => set_capture_open((v) => !v)}>{t("task.recordProgress")}</Button>
        <Button variant="secondary" onClick={() => set_capture_open(true)}>{t("work.addMatter")}</Button>
        <Button variant="secondary" testId="work-organize" loading={organizing || starting} onClick={() => void organize()}>{t("work.letSecretaryOrganize")}</Button>
      </div>
      <RoundPanel workId={work.id} hasProgress={detail.latest_resume !== null} />
      {organizing && <p className="muted">{t("work.backgroundHint")}</p>}
      {capture_open && (
        <CaptureBox context={{ workId: work.id, entityKind: "work", entityId: work.id }} label={t("work.recordProject")} />
      )}
    </Card>
  );
}
