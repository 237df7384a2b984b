import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { ListRow } from "../../components/ListRow";
import { open_file } from "../../api/desktop";
import { remove_work_file_ref, update_work_file_ref } from "../../api/works";
import { useI18n } from "../../services/i18n";
import { file_name, type SectionProps } from "./detail";

/** The file references the secretary organized for the project, folded. */
export function FilesFold({ detail, paging, act, reload }: SectionProps) {
  const { t } = useI18n();
  return (
    <details className="fold card" data-testid="work-files">
      <summary>{t("work.aiFiles")}</summary>
      {detail.files.length === 0 && <p className="muted">{t("work.noAiFiles")}</p>}
      <ul className="list-rows">
        {paging.rows("files", detail.files).rows.map((ref) => (
          <li key={ref.id} title={ref.path}>
            <ListRow
              highlighted={!!ref.pinned}
              label={ref.path}
              onClick={() => void act(() => open_file(ref.path))}
              title={
                <span className="work-file">
                  <Icon name="file" size={15} />
                  {ref.label || file_name(ref.path)}
                  {ref.pinned && <span className="badge">{t("work.pinned")}</span>}
                </span>
              }
              actions={
                <>
                  <Button kind="quiet" size="s" onClick={() => void act(() => update_work_file_ref({ id: ref.id, label: ref.label ?? null, pinned: !ref.pinned }), reload)}>
                    {ref.pinned ? t("common.unpin") : t("common.pin")}
                  </Button>
                  <Button kind="quiet" size="s" onClick={() => void act(() => remove_work_file_ref(ref.id), reload)}>{t("common.remove")}</Button>
                </>
              }
            />
          </li>
        ))}
      </ul>
      {paging.pager("files", detail.files)}
    </details>
  );
}
