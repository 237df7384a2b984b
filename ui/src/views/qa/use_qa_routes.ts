import { useCallback, useState } from "react";
import { list_ai_task_routes, list_provider_connections, list_provider_models, save_ai_task_route } from "../../api/ai";
import { error_text } from "../../services/call";
import { useNewest } from "../../services/newest";
import { effective_model, selectable, type RouteData } from "../../services/route_rules";

/** The model the conversations use: the routes as read, and the Q&A route chosen here. */
export function useQaRoutes(on_error: (text: string) => void) {
  const [routes, set_routes] = useState<RouteData>({ connections: [], models: [], routes: [] });
  const [saving_model, set_saving_model] = useState(false);
  const life = useNewest();

  const load_models = useCallback(async () => {
    const alive = life.watch();
    const [connections, models, route_rows] = await Promise.all([list_provider_connections(), list_provider_models(), list_ai_task_routes()]);
    if (alive()) set_routes({ connections, models, routes: route_rows });
  }, [life]);

  const choose_model = async (value: string) => {
    set_saving_model(true);
    try {
      await save_ai_task_route("workbench_qa", value === "" ? null : Number(value));
      await load_models();
    } catch (failure) {
      on_error(error_text(failure));
    } finally {
      set_saving_model(false);
    }
  };

  const qa_model = effective_model(routes, "workbench_qa");
  const usable = routes.models.filter((m) => selectable(routes, m));
  const model_ok = qa_model !== null && usable.some((m) => m.id === qa_model);
  return { routes, usable, model_ok, saving_model, load_models, choose_model };
}

export type QaRoutes = ReturnType<typeof useQaRoutes>;
