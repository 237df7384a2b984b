import { useEffect, useState } from "react";
import type { Expert } from "../../api/experts";
import { list_kol_experts } from "../../api/kol";
import type { Work } from "../../api/matters";
import { list_works } from "../../api/works";
import { list_qa_sessions, type Session } from "../../api/qa";
import { error_text } from "../../services/call";
import { useI18n } from "../../services/i18n";
import { useNewest } from "../../services/newest";
import type { Destination } from "../../services/navigation";
import { qa_kept } from "./qa_memory";
import { scope_ids } from "./qa_rules";
import type { Conversation } from "./use_conversation";

const sorted = (ids: number[]) => [...ids].sort((a, b) => a - b);

/**
 * The view's first reading: works, experts, the history and the models; then the conversation the
 * destination asks for (an expert's, one about a work, a session), else the one last open.
 */
export function useQaStart(destination: Destination, talk: Pick<Conversation, "open_session" | "start_new" | "set_scope" | "set_notice">,
  set_sessions: (rows: Session[]) => void, load_models: () => Promise<void>) {
  const { t } = useI18n();
  const [works, set_works] = useState<Work[]>([]);
  const [experts, set_experts] = useState<Expert[]>([]);
  const [ready, set_ready] = useState(false);
  const life = useNewest();

  const open_expert = async (expert_id: number, expert_rows: Expert[], all: Session[]) => {
    const found = expert_rows.find((e) => e.id === expert_id);
    const projects = sorted(scope_ids(found?.project_ids_json));
    const same = all.find((s) => s.expert_scoped === 1 && s.expert_id === expert_id &&
      JSON.stringify(sorted(scope_ids(s.scope_json))) === JSON.stringify(projects));
    if (same) await talk.open_session(same);
    else {
      talk.start_new({ id: found ? found.id : null, label: found?.name ?? t("qa.unavailableExpert") });
      talk.set_scope(projects);
    }
    if (!found) talk.set_notice(t("qa.expertUnavailable"));
  };

  const open_kept = async (all: Session[]) => {
    const wanted = destination.id ?? qa_kept.get().last;
    const session = wanted ? all.find((s) => s.id === wanted) : undefined;
    if (session) await talk.open_session(session);
    else if (wanted === null || destination.id || all.length === 0) talk.start_new();
    else if (all[0]) await talk.open_session(all[0]);
  };

  useEffect(() => {
    const alive = life.watch();
    void (async () => {
      try {
        const [work_rows, expert_rows, all] = await Promise.all([list_works(), list_kol_experts<Expert>(), list_qa_sessions(), load_models()]);
        if (!alive()) return;
        set_works(work_rows);
        set_experts(expert_rows);
        set_sessions(all);
        if (destination.expertId) await open_expert(destination.expertId, expert_rows, all);
        else if (destination.workId) {
          talk.start_new();
          talk.set_scope([destination.workId]);
        } else await open_kept(all);
        set_ready(true);
      } catch (failure) {
        talk.set_notice(error_text(failure));
      }
    })();
    // Once, as the view opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { works, experts, ready };
}
