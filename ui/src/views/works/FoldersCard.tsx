import { useState } from "react";
import { Button } from "../../components/Button";
import { Field } from "../../components/Field";
import { ListRow } from "../../components/ListRow";
import { Select } from "../../components/Select";
import { TextInput } from "../../components/TextInput";
import { pick_folder } from "../../api/desktop";
import { attach_work_folder, link_work_workspace, unlink_work_workspace } from "../../api/works";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { bump } from "../../services/refresh";
import { CognitionPanel } from "../../components/CognitionPanel";
import type { Row, SectionProps } from "./detail";

interface FoldersProps extends Pick<SectionProps, "act" | "reload"> {
  workId: number;
  linked: Row[];
  unlinked: Row[];
  organizing: boolean;
}

/** The project's folders and its cognition entry, folded. */
export function FoldersCard({ workId, linked, unlinked, organizing, act, reload }: FoldersProps) {
  const { t } = useI18n();
  const [existing, set_existing] = useState("");
  const [typed, set_typed] = useState("");
  const [busy, set_busy] = useState(false);
  // A typed path's refusal belongs under the path, not at the head of the project.
  const [path_error, set_path_error] = useState("");
  const changed = () => {
    bump("workspace", "works");
    reload();
  };

  const attach = async (path: string) => {
    await attach_work_folder(workId, path);
    set_typed("");
    changed();
  };

  // The picker gives nothing where no desktop portal answers; the typed path stands in for it.
  const choose = async () => {
    set_busy(true);
    await act(async () => {
      const path = await pick_folder(t("work.attachFolder"));
      if (typeof path === "string" && path) await attach(path);
    });
    set_busy(false);
  };

  const attach_typed = async () => {
    const path = typed.trim();
    if (!path) return;
    set_busy(true);
    set_path_error("");
    try {
      await attach(path);
    } catch (failure) {
      set_path_error(error_text(failure));
    }
    set_busy(false);
  };

  return (
    <details className="fold card" data-testid="work-folders">
      <summary>{t("work.projectFoldersKnowledge")}</summary>
      <div className="work-folders__add">
        <Button variant="secondary" loading={busy} testId="work-attach-folder" onClick={() => void choose()}>
          {t("work.attachFolder")}
        </Button>
        <Field label={t("work.orTypeFolderPath")} className="work-folders__path" error={path_error}>
          <TextInput
            value={typed}
            testId="work-folder-path"
            placeholder={t("work.pasteFolderFullPath")}
            onChange={(value) => {
              set_typed(value);
              set_path_error("");
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter" && !event.nativeEvent.isComposing) void attach_typed();
            }}
          />
        </Field>
        <Button variant="secondary" disabled={busy || !typed.trim()} testId="work-folder-path-link" onClick={() => void attach_typed()}>
          {t("work.linkFolder")}
        </Button>
      </div>
      {unlinked.length > 0 && (
        <div className="work-folders__add">
          <Field label={t("work.existingFolder")}>
            <Select
              value={existing}
              onChange={set_existing}
              testId="work-existing-folder"
              options={[{ value: "", label: t("work.existingFolder") }, ...unlinked.map((w) => ({ value: String(w.id), label: String(w.name) }))]}
            />
          </Field>
          <Button
            variant="secondary"
            disabled={!existing}
            onClick={() =>
              void act(() => link_work_workspace({ workId, workspaceId: Number(existing), isPrimary: linked.length === 0 }), () => {
                set_existing("");
                changed();
              })
            }
          >
            {t("work.linkFolder")}
          </Button>
        </div>
      )}
      <ul className="list-rows" data-testid="work-folder-list">
        {linked.map((w) => (
          <li key={w.id}>
            <ListRow
              title={w.name}
              meta={<span className="work-folder__path" title={w.root_path}>{w.root_path}</span>}
              actions={
                <Button kind="quiet" size="s" onClick={() => void act(() => unlink_work_workspace({ workId, workspaceId: w.id }), changed)}>
                  {t("work.unlinkFolder")}
                </Button>
              }
            />
          </li>
        ))}
      </ul>
      <p className="muted">{linked.length ? t("work.folderSafeHint") : t("work.noFolderHint")}</p>
      <CognitionPanel scope="work" scopeId={workId} testId="work-cognition" />
      {organizing && <p className="muted">{t("work.backgroundHint")}</p>}
    </details>
  );
}
