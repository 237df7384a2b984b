import { useState } from "react";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { Pager } from "../../components/Pager";
import { page_view } from "../../components/page_view";
import type { DirEntry } from "../../api/workspace";
import { useI18n } from "../../services/i18n";
import { comparison_form, display_path, size_text } from "./paths";

// A folder of thousands of files is shown a page at a time, so the view stays quick.
export const FOLDER_PAGE = 100;

/** The listed folder; mounted afresh for each listing, on the page of the focused file. */
export function FolderTable({ entries, focused, time_text, onOpen, onFile }: {
  entries: DirEntry[];
  focused: string;
  time_text: (seconds: unknown) => string;
  onOpen: (entry: DirEntry) => void;
  onFile: (action: "open" | "reveal", path: string) => void;
}) {
  const { t } = useI18n();
  const [page, set_page] = useState(() => {
    const at = focused ? entries.findIndex((entry) => comparison_form(String(entry.path)) === focused) : -1;
    return at < 0 ? 1 : Math.floor(at / FOLDER_PAGE) + 1;
  });
  const view = page_view(entries, page, FOLDER_PAGE);
  return (
    <>
      <table className="table workspace__entries" data-testid="workspace-entries">
        <colgroup>
          <col />
          <col className="workspace__col-time" />
          <col className="workspace__col-size" />
          <col className="workspace__col-actions" />
        </colgroup>
        <thead>
          <tr>
            <th>{t("workspace.name")}</th>
            <th>{t("workspace.modified")}</th>
            <th>{t("workspace.size")}</th>
            <th>{t("workspace.actions")}</th>
          </tr>
        </thead>
        <tbody>
          {view.rows.map((entry) => (
            <tr key={entry.path} data-testid="workspace-entry" className={focused && comparison_form(String(entry.path)) === focused ? "is-focused" : undefined}>
              <td>
                <Button variant="ghost" className="workspace__entry-name" title={display_path(String(entry.path))} onClick={() => onOpen(entry)}>
                  <Icon name={entry.is_dir ? "folder" : "file"} size={16} />
                  <span>{entry.name}</span>
                </Button>
              </td>
              <td>{time_text(entry.modified)}</td>
              <td>{entry.is_dir ? "—" : size_text(Number(entry.size ?? 0))}</td>
              <td>
                <Button variant="ghost" onClick={() => onFile("open", entry.path)}>{t("common.open")}</Button>
                <Button variant="ghost" onClick={() => onFile("reveal", entry.path)}>{t("common.reveal")}</Button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Pager view={view} onChange={set_page} />
    </>
  );
}
