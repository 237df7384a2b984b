import { Field } from "../../components/Field";
import { Select } from "../../components/Select";
import { useI18n } from "../../services/i18n";
import { model_label, own_model } from "../../services/route_rules";
import type { QaRoutes } from "./use_qa_routes";

type Models = Pick<QaRoutes, "routes" | "usable" | "saving_model" | "choose_model">;

/** The view's titles and the model the conversations use, saved as soon as it is chosen. */
export function QaHeader({ routes, usable, saving_model, choose_model, busy }: Models & { busy: boolean }) {
  const { t } = useI18n();
  const general_model = own_model(routes, "general");
  const general_usable = general_model !== null && usable.some((m) => m.id === general_model);
  const own = own_model(routes, "workbench_qa");
  const options = [
    {
      value: "",
      label: `${t("qa.globalDefault")} · ${model_label(routes, general_model, t("settings.routeUnconfigured"))}${general_model !== null && !general_usable ? ` · ${t("qa.unavailable")}` : ""}`,
    },
    ...(own !== null && !usable.some((m) => m.id === own)
      ? [{ value: String(own), label: `${model_label(routes, own, t("qa.unavailableModel"))} · ${t("qa.unavailable")}`, disabled: true }]
      : []),
    ...usable.map((m) => ({ value: String(m.id), label: model_label(routes, m.id, t("qa.unavailableModel")) })),
  ];
  return (
    <header className="qa__head">
      <div className="qa__titles">
        <h2 className="view__heading">{t("qa.askYourWorkbench")}</h2>
        <p className="hint">{t("qa.subtitle")}</p>
      </div>
      <span className="badge qa__badge">{t("qa.readOnlyEvidence")}</span>
      <Field className="qa__model" label={t("qa.chatModel")}
        hint={saving_model ? t("qa.saving") : busy ? t("qa.modelAfterTurn")
          : own !== null ? t("qa.ownModelHint") : t("qa.globalModelHint")}>
        <Select testId="qa-model" value={own === null ? "" : String(own)} disabled={busy} onChange={(value) => void choose_model(value)} options={options} />
      </Field>
    </header>
  );
}
