import { useCallback, useEffect, useRef, useState } from "react";
import type { ListFilter, Work } from "../../api/matters";
import { list_works } from "../../api/works";
import { useI18n } from "../../services/i18n";

/**
 * One list of a Matters section with the works: loaded when `args` or a watched counter
 * changes. A focus id is looked up once, after the first load: found, `on_found` gets the
 * record and every row shows; missing, the error line says so.
 */
export function useRecordList<T extends { id: number }>(
  read: (filter: ListFilter) => Promise<T[]>,
  args: ListFilter,
  counters: readonly number[],
  focus_id: number | undefined,
  on_found: (record: T) => void,
) {
  const { t } = useI18n();
  const [records, set_records] = useState<T[]>([]);
  const [works, set_works] = useState<Work[]>([]);
  const [error, set_error] = useState("");
  const [focused, set_focused] = useState(false);
  const checked = useRef(false);
  const found = useRef(on_found);
  found.current = on_found;
  const key = JSON.stringify(args);

  const load = useCallback(async () => {
    set_error("");
    try {
      const [list, all_works] = await Promise.all([read(JSON.parse(key) as ListFilter), list_works()]);
      set_records(list);
      set_works(all_works);
      return list;
    } catch (failure) {
      set_error((failure as Error).message);
      return null;
    }
  }, [read, key]);

  useEffect(() => {
    void load().then((list) => {
      if (!list || checked.current || !focus_id) return;
      checked.current = true;
      const record = list.find((row) => row.id === focus_id);
      if (!record) {
        set_error(t("matters.itemNoLongerExists"));
        return;
      }
      set_focused(true);
      found.current(record);
    });
    // The counters are the reasons to load again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load, focus_id, ...counters]);

  return { records, works, error, set_error, focused, load };
}
