import { Button } from "../components/Button";
import { set_language, useI18n } from "../services/i18n";

// Instead of the frame when the program refused this page: nothing here may look like data.
export function NotConnected() {
  const { lang, t } = useI18n();
  const other = lang === "zh-CN" ? "en-US" : "zh-CN";
  return (
    <main className="not-connected" data-testid="not-connected">
      <img src="/brand/qalo-loop.svg" width={42} height={42} alt="" />
      <h1>{t("connection.notConnected")}</h1>
      <p>{t("connection.noSession")}</p>
      <p>{t("connection.howToOpen")}</p>
      <Button kind="secondary" onClick={() => set_language(other)}>
        {other === "en-US" ? t("common.english") : t("common.chinese")}
      </Button>
    </main>
  );
}
