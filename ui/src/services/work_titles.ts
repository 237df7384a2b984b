import { list_works } from "../api/works";
import { Store } from "./store";

// Project titles for texts that name projects by id; read once, when first wanted.
export const work_titles = new Store<ReadonlyMap<number, string> | null>(null);

let asked = false;

export function want_work_titles(): void {
  if (asked) return;
  asked = true;
  list_works().then(
    (rows) => {
      const titles = new Map<number, string>();
      for (const row of Array.isArray(rows) ? rows : []) {
        if (typeof row?.id === "number" && typeof row.title === "string") titles.set(row.id, row.title);
      }
      work_titles.set(titles);
    },
    () => {
      asked = false;
    },
  );
}
