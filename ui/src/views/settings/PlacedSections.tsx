import { useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { StatusLine } from "../../components/StatusLine";
import { run_command } from "../../services/commands";
import { useI18n } from "../../services/i18n";

// A section whose content belongs to its own subsystem; the page only places it.
export function PlacedSection({ id, title, hint }: { id: string; title: string; hint?: string }) {
  return (
    <section id={id} className="settings-section settings-section--placed">
      <h3>{title}</h3>
      {hint && <p className="hint">{hint}</p>}
    </section>
  );
}

// Of the storage section, the web view's data clearing, which needs nothing but the shell.
export function StorageSection() {
  const { t, p } = useI18n();
  const [asking, set_asking] = useState(false);
  const [busy, set_busy] = useState(false);
  const [done, set_done] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const clear = async () => {
    set_asking(false);
    set_busy(true);
    set_error(null);
    set_done(false);
    try {
      await run_command("clear_webview_data");
      set_done(true);
    } catch (failure) {
      set_error(String(failure));
    } finally {
      set_busy(false);
    }
  };
  return (
    <section id="storage" className="settings-section">
      <h3>{t("storage.title")}</h3>
      <p className="hint">{t("storage.hint")}</p>
      <details className="settings-advanced">
        <summary>{t("storage.advanced")}</summary>
        <Button variant="secondary" loading={busy} onClick={() => set_asking(true)}>
          {t("storage.clearWebview")}
        </Button>
      </details>
      {done && <StatusLine message={t("storage.webviewDone")} kind="info" />}
      <StatusLine message={error} />
      <Dialog
        open={asking}
        title={t("storage.clearWebview")}
        onClose={() => set_asking(false)}
        footer={
          <>
            <Button variant="secondary" onClick={() => set_asking(false)}>
              {p("取消", "Cancel")}
            </Button>
            <Button variant="danger" onClick={() => void clear()}>
              {t("storage.clearWebview")}
            </Button>
          </>
        }
      >
        <p>{t("storage.confirmWebview")}</p>
      </Dialog>
    </section>
  );
}
