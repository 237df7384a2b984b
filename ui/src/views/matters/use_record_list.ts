import { useCallback, useEffect, useRef, useState } from "react";
import type { Work } from "../../api/matters";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";

/**
 * One list of a Matters section with the works: loaded when `args` or a watched counter
 * changes. A focus id is looked up once, after the first load: found, `on_found` gets the
 * record and every row shows; missing, the error line says so.
 */
export function useRecordList<T extends { id: number }>(
  command: string,
  args: Record<string, unknown>,
  counters: readonly number[],
  focus_id: number | undefined,
  on_found: (record: T) => void,
) {
  const { p } = useI18n();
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
      const [list, all_works] = await Promise.all([run_command(command, JSON.parse(key)), run_command("list_works", { status: null })]);
      set_records(list as T[]);
      set_works(all_works as Work[]);
      return list as T[];
    } catch (failure) {
      set_error((failure as Error).message);
      return null;
    }
  }, [command, key]);

  useEffect(() => {
    void load().then((list) => {
      if (!list || checked.current || !focus_id) return;
      checked.current = true;
      const record = list.find((row) => row.id === focus_id);
      if (!record) {
        set_error(p("该事项已不存在。", "This item no longer exists."));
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
