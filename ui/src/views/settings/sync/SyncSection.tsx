import { useCallback, useRef, useState } from "react";
import { Checkbox } from "../../../components/Checkbox";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { SectionStatus, feedback_status } from "../../../components/SectionStatus";
import { StatusLine } from "../../../components/StatusLine";
import { prepare_private_cloud_folder } from "../../../api/backup";
import { needs_private_folder } from "../backup/backup_rules";
import { open_dialog } from "../../../api/dialog";
import * as sync from "../../../api/sync";
import { error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { usePoll, useSection } from "../../../components/use_section";
import {
  badge_of,
  feedback_of,
  offered_modes,
  sync_time,
  value_text,
  type ConnectMode,
  type SyncConflict,
  type SyncProbe,
  type SyncStatus,
} from "./sync_rules";

export function SyncSection() {
  const { t, lang } = useI18n();
  const [status, set_status] = useState<SyncStatus | null>(null);
  const [conflicts, set_conflicts] = useState<SyncConflict[]>([]);
  const [folder, set_folder] = useState("");
  const [automatic, set_automatic] = useState(true);
  const [interval, set_interval] = useState("180");
  const [probe, set_probe] = useState<SyncProbe | null>(null);
  const [dialog_open, set_dialog_open] = useState(false);
  const [resolving, set_resolving] = useState("");
  const [notice, set_notice] = useState("");
  const filled = useRef(false);

  const { alive, busy, failure, set_failure, act } = useSection();

  const load = useCallback(async () => {
    try {
      const next = await sync.sync_status();
      if (!alive.current) return;
      set_status(next);
      if (next.state.conflicts !== 0) {
        const list = await sync.list_sync_conflicts();
        if (alive.current) set_conflicts(list);
      } else {
        set_conflicts([]);
      }
      if (!filled.current) {
        filled.current = true;
        set_folder(next.config.directory);
        set_automatic(next.config.enabled);
        set_interval(String(next.config.interval_minutes));
      }
    } catch (reason) {
      if (alive.current) set_failure(error_text(reason));
    }
  }, []);

  usePoll(load, alive);

  const check = (text: string) => {
    const directory = text.trim();
    if (!directory) return Promise.resolve();
    return act(async () => {
      set_notice("");
      const reply = await sync.probe_sync_folder(directory);
      if (!alive.current) return;
      set_probe(reply);
      set_dialog_open(true);
    });
  };

  const choose = async () => {
    try {
      const picked = await open_dialog({ directory: true, multiple: false });
      if (typeof picked !== "string" || !picked) return;
      set_folder(picked);
      await check(picked);
    } catch (reason) {
      set_failure(error_text(reason));
    }
  };

  const make_private = () =>
    act(async () => {
      const path = await prepare_private_cloud_folder(folder);
      set_folder(path);
      const reply = await sync.probe_sync_folder(path.trim());
      set_probe(reply);
      set_dialog_open(true);
    });

  const connect = (mode: ConnectMode) =>
    act(async () => {
      await sync.connect_sync_folder(folder.trim(), mode);
      set_dialog_open(false);
      set_notice(t("sync.syncFolderConnected"));
      filled.current = false;
      await load();
    });

  const save = () =>
    act(async () => {
      await sync.save_sync_schedule(automatic, Number(interval));
      set_notice(t("sync.automaticSyncSchedule"));
      await load();
    });

  const sync_now = () =>
    act(async () => {
      await sync.run_sync_now();
      set_notice(t("sync.folderDataExchange"));
      await load();
    });

  const make_primary = () =>
    act(async () => {
      await sync.make_sync_ai_primary();
      set_notice(
        t("sync.deviceNowRuns"),
      );
      await load();
    });

  const resolve = async (id: string, choice: "local" | "remote") => {
    set_resolving(id);
    set_failure("");
    try {
      await sync.resolve_sync_conflict(id, choice);
      set_notice(t("sync.choiceSavedShared"));
      await load();
    } catch (reason) {
      if (alive.current) set_failure(error_text(reason));
    } finally {
      if (alive.current) set_resolving("");
    }
  };

  const close_dialog = () => {
    if (!busy) set_dialog_open(false);
  };

  const config = status?.config;
  const connected = Boolean(config?.dataset_id);
  const running = status?.running ?? false;
  const badge = badge_of(status);
  const badge_text = {
    loading: t("sync.loading"),
    running: t("sync.exchangingDataSync"),
    connected: t("sync.connectedWaitingNext"),
    failed: t("sync.syncNeedsAttention"),
    disconnected: t("sync.syncFolderNot"),
  }[badge];
  const feedback = feedback_of(failure, notice, status, lang);
  const empty = t("sync.emptyValue");
  const mode_label: Record<ConnectMode, string> = {
    initialize_from_local: t("sync.createDatasetDevice"),
    use_folder: t("sync.useFolderData"),
    replace_with_local: t("sync.createNewBaseline"),
  };

  return (
    <section id="sync" className="settings-section" data-testid="sync-section">
      <header className="settings-row">
        <div>
          <h4>{t("sync.everydaySync")}</h4>
          <p className="hint">{t("sync.connectCloudDrive")}</p>
        </div>
        <span className={connected ? "badge badge--active" : "badge"} data-testid="sync-badge">
          {badge_text}
        </span>
      </header>
      <SectionStatus {...feedback_status(feedback)} />
      {needs_private_folder(failure) && (
        <div className="settings-row">
          <Button variant="secondary" loading={busy} onClick={() => void make_private()} testId="sync-private">
            {t("sync.createPrivateCloud")}
          </Button>
          <small>
            {t("sync.createsQalodesktopPrivate")}
          </small>
        </div>
      )}
      <div className="settings-row">
        <Field label={t("sync.syncFolder")} className="settings-row__grow">
          <TextInput
            value={folder}
            placeholder={t("sync.chooseFolderInside")}
            onChange={set_folder}
            testId="sync-folder"
          />
        </Field>
        <Button variant="secondary" disabled={busy} onClick={() => void choose()} testId="sync-choose">
          {t("sync.chooseFolder")}
        </Button>
        <Button loading={busy} disabled={!folder.trim()} onClick={() => void check(folder)} testId="sync-check">
          {config && folder === config.directory ? t("sync.reviewConnection") : t("sync.connectSync")}
        </Button>
      </div>
      <p className="hint" data-testid="sync-plain-text">
        {t("sync.syncCompletedMeans")}
      </p>
      <div className="settings-row">
        <Checkbox checked={automatic} onChange={set_automatic} testId="sync-auto" label={t("sync.automaticSync")} />
        <Field label={t("sync.intervalMinutes")}>
          <TextInput className="number-field" type="number" min={5} max={10080} value={interval} onChange={set_interval} testId="sync-interval" />
        </Field>
        <Button variant="secondary" loading={busy} onClick={() => void save()} testId="sync-save">
          {t("sync.saveSchedule")}
        </Button>
        <Button loading={busy || running} disabled={!connected} onClick={() => void sync_now()} testId="sync-now">
          {t("sync.syncNow")}
        </Button>
      </div>
      <dl className="settings-summary" data-testid="sync-summary">
        <div>
          <dt>{t("sync.lastSuccess")}</dt>
          <dd data-testid="sync-last-success">{sync_time(status?.state.last_success, lang, t("sync.notSyncedYet"))}</dd>
        </div>
        <div>
          <dt>{t("sync.lastReceived")}</dt>
          <dd data-testid="sync-last-applied">{status?.state.last_applied ?? 0}</dd>
        </div>
        <div>
          <dt>{t("sync.conflicts")}</dt>
          <dd data-testid="sync-conflict-count">{status?.state.conflicts ?? 0}</dd>
        </div>
      </dl>
      {connected && config && (
        <div className="settings-block" data-testid="sync-ai-device">
          <strong>{t("sync.scheduledAiDevice")}</strong>
          <p>
            {config.ai_primary
              ? t("sync.deviceRunsScheduled")
              : t("sync.accordingLatestLocal")}
          </p>
          <small>
            {t("sync.beforeSwitchingPause")}
          </small>
          {!config.ai_primary && (
            <Button variant="secondary" disabled={busy} onClick={() => void make_primary()} testId="sync-make-primary">
              {t("sync.makeDevicePrimary")}
            </Button>
          )}
        </div>
      )}
      {conflicts.length > 0 && (
        <details className="settings-block" open data-testid="sync-conflicts">
          <summary>
            {t("sync.conflictsRequiringChoice")}
            {" · "}
            {conflicts.length}
          </summary>
          {conflicts.map((conflict) => {
            const local = value_text(conflict.local_value, empty);
            const remote = value_text(conflict.remote_value, empty);
            return (
              <div key={conflict.id} className="settings-row" data-testid="sync-conflict">
                <div>
                  <strong>
                    {conflict.table_name} · {conflict.field}
                  </strong>
                  <small> {new Date(conflict.created_at * 1000).toLocaleString()}</small>
                </div>
                <Button
                  variant="secondary"
                  disabled={resolving !== ""}
                  title={local}
                  onClick={() => void resolve(conflict.id, "local")}
                  testId="sync-keep-local"
                >
                  {t("sync.keepDevice")}: {local}
                </Button>
                <Button
                  variant="secondary"
                  disabled={resolving !== ""}
                  title={remote}
                  onClick={() => void resolve(conflict.id, "remote")}
                  testId="sync-use-remote"
                >
                  {t("sync.useSyncedVersion")}: {remote}
                </Button>
              </div>
            );
          })}
        </details>
      )}
      <Dialog
        open={dialog_open}
        title={t("sync.connectSyncFolder")}
        onClose={close_dialog}
        dismissible={!busy}
        footer={
          <>
            <Button variant="secondary" disabled={busy} onClick={close_dialog} testId="sync-cancel">
              {t("common.cancel")}
            </Button>
            {offered_modes(probe?.kind).map((mode) => (
              <Button
                key={mode}
                variant={mode === "use_folder" ? "secondary" : "primary"}
                loading={busy}
                onClick={() => void connect(mode)}
                testId={`sync-mode-${mode}`}
              >
                {mode_label[mode]}
              </Button>
            ))}
          </>
        }
      >
        {probe && (
          <>
            {probe.kind === "incomplete" ? (
              <p className="warning" data-testid="sync-probe-text">
                {t("sync.syncDataIncomplete")}
              </p>
            ) : (
              <p data-testid="sync-probe-text">
                {probe.kind === "empty" &&
                  t("sync.noWorkbenchData")}
                {probe.kind === "unrelated" &&
                  t("sync.folderContainsOther", { entries: probe.entries })}
                {probe.kind === "existing" &&
                  t("sync.qaloDesktopData")}
              </p>
            )}
            <p>
              <code>{folder}</code>
            </p>
            <StatusLine message={failure} />
          </>
        )}
      </Dialog>
    </section>
  );
}
