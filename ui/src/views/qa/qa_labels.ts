import type { Expert } from "../../api/experts";
import type { Work } from "../../api/matters";
import type { Turn } from "../../api/qa";
import type { I18n } from "../../services/i18n";
import { markdown_to_text } from "../../services/markdown_text";
import type { ExpertFocus } from "./qa_memory";
import { scope_ids } from "./qa_rules";

export function work_title(works: Work[], id: number, t: I18n["t"]): string {
  const work = works.find((w) => w.id === id);
  return work ? markdown_to_text(work.title) : `${t("qa.unavailableProject")} #${id}`;
}

export function scope_label(turn: Turn, works: Work[], t: I18n["t"]): string {
  const ids = scope_ids(turn.scope_json);
  if (turn.expert_scoped === 1) return t("qa.expertRecords");
  return ids.length > 0 ? ids.map((id) => work_title(works, id, t)).join(" · ") : t("qa.allWorkbenchInformation");
}

// The projects of the expert in focus: always in scope, never removable.
export function expert_projects(expert: ExpertFocus, experts: Expert[]): number[] {
  if (!expert.on || expert.id === null) return [];
  return scope_ids(experts.find((e) => e.id === expert.id)?.project_ids_json);
}
