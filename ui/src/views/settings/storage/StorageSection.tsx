import { useCallback, useEffect, useState } from "react";
import { code_label } from "../../../services/codes";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { SectionStatus } from "../../../components/SectionStatus";
import * as storage from "../../../api/storage";
import { error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import type { CleanupPlan, StorageUsage } from "../../../api/storage";
import { fill_percent, format_bytes } from "./storage_rules";

export function StorageSection() {
  const { t, backend } = useI18n();
  const [usage, set_usage] = useState<StorageUsage | null>(null);
  const [plan, set_plan] = useState<CleanupPlan | null>(null);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [success, set_success] = useState("");
  const [advanced, set_advanced] = useState(false);
  const [asking, set_asking] = useState(false);

  const load = useCallback(async () => {
    try {
      set_usage(await storage.get_storage_usage());
      set_error("");
    } catch (reason) {
      set_error(error_text(reason));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const busy_call = async (work: () => Promise<void>) => {
    set_busy(true);
    try {
      await work();
    } catch (reason) {
      set_error(error_text(reason));
    } finally {
      set_busy(false);
    }
  };

  const preview = () =>
    busy_call(async () => set_plan(await storage.preview_storage_cleanup()));
  const confirm = () => {
    if (!plan) return;
    void busy_call(async () => {
      const done = await storage.execute_storage_cleanup(plan.plan_id);
      set_success(t("storage.cleanupDone", { deleted: done.deleted_count, skipped: done.skipped_count, failed: done.failed_count }));
      set_plan(null);
      await load();
    });
  };
  const compact = () =>
    busy_call(async () => {
      await storage.compact_storage_history();
      set_success(t("storage.compactDone"));
    });
  const clear_webview = () => {
    set_asking(false);
    void busy_call(async () => {
      await storage.clear_webview_data();
      set_success(t("storage.webviewDone"));
    });
  };

  return (
    <section id="storage" className="settings-section" data-testid="storage-section">
      <header className="settings-section__head">
        <div>
          <h3>{t("storage.title")}</h3>
          <p className="hint">{t("storage.hint")}</p>
        </div>
        <Button variant="secondary" onClick={() => void load()} testId="storage-refresh">
          {t("common.refresh")}
        </Button>
      </header>
      <SectionStatus failure={error} notice={success} />
      {usage && (
        <div className="card" data-testid="storage-usage">
          <p>
            {t("storage.cacheTotal")} <strong data-testid="storage-cache-total">{format_bytes(usage.cache_bytes)}</strong>
          </p>
          <meter className="bar" min={0} max={100} value={fill_percent(usage.cache_bytes, usage.cache_limit_bytes)} />
          <p className="hint">
            {t("storage.policy", { limit: format_bytes(usage.cache_limit_bytes), high: usage.high_water_percent, target: usage.target_percent })}
          </p>
          <div className="grid">
            <div>
              {t("storage.database")} <strong>{format_bytes(usage.database_bytes)}</strong>
            </div>
            {usage.categories.map((category) => (
              <div key={category.category} data-testid="storage-category">
                {code_label("storage_category", category.category)} <strong>{format_bytes(category.bytes)}</strong> {t("storage.items", { count: category.count })}
              </div>
            ))}
          </div>
        </div>
      )}
      <div className="card">
        <Button loading={busy} onClick={() => void preview()} testId="storage-preview">
          {t("storage.smartCleanup")}
        </Button>
        <Button variant="secondary" loading={busy} onClick={() => void compact()} testId="storage-compact">
          {t("storage.compact")}
        </Button>
        <Button variant="ghost" onClick={() => set_advanced(!advanced)}>
          {t("storage.advanced")}
        </Button>
        {advanced && (
          <>
            <p className="hint">{t("storage.protected")}</p>
            <Button variant="ghost" loading={busy} onClick={() => set_asking(true)}>
              {t("storage.clearWebview")}
            </Button>
          </>
        )}
        {plan && (
          <div className="plan" data-testid="storage-plan">
            <strong>{t("storage.previewTitle")}</strong>
            <p data-testid="storage-plan-summary">
              {t("storage.previewSummary", { bytes: format_bytes(plan.estimated_bytes), count: plan.estimated_count })}
            </p>
            <p className="hint">{plan.warnings.map(backend).join(" ")}</p>
            <Button variant="ghost" onClick={() => set_plan(null)}>
              {t("common.cancel")}
            </Button>
            <Button variant="danger" loading={busy} onClick={confirm} testId="storage-confirm">
              {t("storage.confirmCleanup")}
            </Button>
          </div>
        )}
      </div>
      <Dialog
        open={asking}
        title={t("storage.clearWebview")}
        onClose={() => set_asking(false)}
        footer={
          <>
            <Button variant="secondary" onClick={() => set_asking(false)}>
              {t("common.cancel")}
            </Button>
            <Button variant="danger" onClick={clear_webview}>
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
