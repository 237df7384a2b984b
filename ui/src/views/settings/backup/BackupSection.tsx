import { useCallback, useRef, useState } from "react";
import { Checkbox } from "../../../components/Checkbox";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { SectionStatus, feedback_status } from "../../../components/SectionStatus";
import { StatusLine } from "../../../components/StatusLine";
import * as backup from "../../../api/backup";
import { error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { usePoll, useSection } from "../../../components/use_section";
import {
  CONFIRM_PHRASE,
  backup_time,
  feedback_line,
  needs_private_folder,
  phrase_confirms,
  type BackupConfig,
  type BackupStatus,
  type RestorePreview,
} from "./backup_rules";

export function BackupSection() {
  const { t, lang, backend } = useI18n();
  const [status, set_status] = useState<BackupStatus | null>(null);
  const [folder, set_folder] = useState("");
  const [automatic, set_automatic] = useState(false);
  const [interval, set_interval] = useState("1440");
  const [keep, set_keep] = useState("7");
  const [notice, set_notice] = useState("");
  const [archive, set_archive] = useState("");
  const [preview, set_preview] = useState<RestorePreview | null>(null);
  const [dialog_open, set_dialog_open] = useState(false);
  const [typed, set_typed] = useState("");
  const [composing, set_composing] = useState(false);
  const loaded = useRef(false);
  const preview_ref = useRef<RestorePreview | null>(null);
  preview_ref.current = preview;

  const { alive, busy, failure, set_failure, act } = useSection();

  const load = useCallback(async (): Promise<BackupStatus | null> => {
    try {
      const next = await backup.backup_status();
      if (!alive.current) return null;
      set_status(next);
      if (!loaded.current) {
        loaded.current = true;
        set_folder(next.config.directory);
        set_automatic(next.config.enabled);
        set_interval(String(next.config.interval_minutes));
        set_keep(String(next.config.keep_count));
      }
      return next;
    } catch (reason) {
      if (alive.current) set_failure(error_text(reason));
      return null;
    }
  }, []);

  usePoll(load, alive, () => {
    const left = preview_ref.current;
    if (left) void backup.discard_backup_preview(left.token).catch(() => undefined);
  });

  const save = () =>
    act(async () => {
      await backup.save_backup_settings({
        directory: folder,
        enabled: automatic,
        intervalMinutes: Number(interval),
        keepCount: Number(keep),
      });
      set_notice(t("backup.backupSettingsSaved"));
      await load();
    });

  const back_up = () =>
    act(async () => {
      await backup.create_backup();
      const next = await load();
      // A run's warning (materials left out, old archives kept) begins by saying the backup was made.
      set_notice(
        next?.state.warning
          ? ""
          : t("backup.backupSavedVerified"),
      );
    });

  const make_private = () =>
    act(async () => {
      const path = await backup.prepare_private_cloud_folder(folder);
      set_folder(path);
      set_notice(
        t("backup.privateFolderCreated"),
      );
    });

  const validate = () =>
    act(async () => {
      const reply = await backup.preview_backup_restore(archive);
      if (!alive.current) {
        void backup.discard_backup_preview(reply.token).catch(() => undefined);
        return;
      }
      set_preview(reply);
      set_typed("");
      set_composing(false);
      set_dialog_open(true);
    });

  const close_dialog = () => {
    if (busy) return;
    set_dialog_open(false);
    const left = preview;
    set_preview(null);
    if (left) void backup.discard_backup_preview(left.token).catch(() => undefined);
  };

  const confirm = () => {
    if (!preview || !phrase_confirms(typed, composing)) return;
    void act(async () => {
      try {
        await backup.confirm_backup_restore(preview.token, typed);
        await backup.restart_after_restore();
      } catch (reason) {
        void load();
        throw reason;
      }
    });
  };

  const cancel_pending = () =>
    act(async () => {
      await backup.cancel_pending_restore();
      await load();
    });

  const config: BackupConfig | undefined = status?.config;
  const running = status?.running ?? false;
  const pending = status?.restore_pending ?? false;
  const none = t("backup.noBackupYet");
  const feedback = feedback_line(
    failure,
    notice,
    status,
    t("backup.restorePendingOpen"),
    lang,
  );

  return (
    <section id="backup-history" className="settings-section" data-testid="backup-section">
      <details className="settings-block" open>
        <summary>
          <strong>{t("backup.backupRecovery")}</strong>
          <small>{t("backup.keepSnapshotsRecovery")}</small>
          <span data-testid="backup-summary-time">{running ? t("backup.backingUp") : backup_time(status?.state.last_success, lang, none)}</span>
        </summary>
        <div className="settings-row">
          <Button loading={busy || running} disabled={!config?.directory || pending} onClick={() => void back_up()} testId="backup-now">
            {t("backup.backUpNow")}
          </Button>
          <small>
            {config?.directory
              ? t("backup.savesConfiguredBackup")
              : t("backup.chooseBackupLocation")}
          </small>
        </div>
        <details className="settings-block">
          <summary>{t("backup.backupSettingsLocation")}</summary>
          <Field label={t("backup.backupFolder")}>
            <TextInput
              value={folder}
              placeholder={t("backup.chooseSeparateFolder")}
              onChange={set_folder}
              testId="backup-folder"
            />
          </Field>
          {needs_private_folder(failure) && (
            <div className="settings-row">
              <Button variant="secondary" loading={busy} onClick={() => void make_private()} testId="backup-private">
                {t("sync.createPrivateCloud")}
              </Button>
              <small>
                {t("backup.createsQalodesktopPrivate")}
              </small>
            </div>
          )}
          <div className="settings-form__row">
            <Checkbox checked={automatic} onChange={set_automatic} testId="backup-auto" label={t("backup.automaticBackup")} />
            <Field label={t("sync.intervalMinutes")}>
              <TextInput className="number-field" type="number" min={30} max={10080} value={interval} onChange={set_interval} />
            </Field>
            <Field label={t("backup.copiesKeep")}>
              <TextInput className="number-field" type="number" min={1} max={100} value={keep} onChange={set_keep} />
            </Field>
          </div>
          <p className="hint">
            {t("backup.automaticBackupsRun")}
          </p>
          <Button loading={busy} onClick={() => void save()} testId="backup-save">
            {t("backup.saveBackupSettings")}
          </Button>
        </details>
        <p data-testid="backup-last">
          {running ? t("backup.backingUpBackground") : t("backup.lastSuccessfulBackup")}{" "}
          {backup_time(status?.state.last_success, lang, none)} {status?.state.last_file && <code>{status.state.last_file}</code>}
        </p>
        <details className="settings-block">
          <summary>{t("backup.whatIncluded")}</summary>
          <p>
            {t("backup.includesProjectsTasks")}
          </p>
          <p>
            {t("backup.archivesNotEncrypted")}
          </p>
        </details>
        <h4>{t("backup.restoreBackup")}</h4>
        <p className="hint">
          {t("backup.validateArchiveThen")}
        </p>
        <Field label={t("backup.backupFile")}>
          <TextInput value={archive} placeholder=".qalobackup" onChange={set_archive} testId="restore-file" />
        </Field>
        <Button variant="secondary" loading={busy} disabled={!archive || running || pending} onClick={() => void validate()} testId="restore-preview">
          {t("backup.validatePreview")}
        </Button>
        {pending && (
          <div className="settings-row">
            <p className="warning">
              {t("backup.restoreConfirmedReplace")}
            </p>
            <Button variant="danger" onClick={() => void backup.restart_after_restore()} testId="restore-restart">
              {t("backup.restartRestore")}
            </Button>
          </div>
        )}
        {status?.restore_error && status.restore_blocked && (
          <p className="warning" data-testid="restore-blocked">
            {t("backup.startDidNot")}
            {backend(status.restore_error)}
          </p>
        )}
        {status?.restore_error && !status.restore_blocked && (
          <div className="settings-row">
            <p className="warning" data-testid="restore-refused">
              {t("backup.restoreNotApplied")}
              {backend(status.restore_error)}
            </p>
            <Button variant="secondary" loading={busy} onClick={() => void cancel_pending()} testId="restore-cancel">
              {pending ? t("backup.cancelPendingRestore") : t("backup.dismiss")}
            </Button>
          </div>
        )}
        {status?.has_rollback && (
          <p className="hint">
            {t("backup.previousDataRetained")}
          </p>
        )}
      </details>
      <SectionStatus {...feedback_status(feedback)} />
      <details className="settings-block">
        <summary>{t("backup.localStorageSeparate")}</summary>
        <p>
          {t("backup.personalData")} <code data-testid="backup-data-dir">{status?.data_directory ?? "—"}</code>
        </p>
        <p>
          {t("backup.cacheTemporaryFiles")} <code>{status?.cache_directory ?? "—"}</code>
        </p>
      </details>
      <Dialog
        open={dialog_open}
        title={t("backup.confirmDataRestore")}
        onClose={close_dialog}
        dismissible={!busy}
        footer={
          <>
            <Button variant="secondary" disabled={busy} onClick={close_dialog}>
              {t("common.cancel")}
            </Button>
            <Button variant="danger" loading={busy} disabled={!phrase_confirms(typed, composing)} onClick={confirm} testId="restore-confirm">
              {t("backup.confirmRestart")}
            </Button>
          </>
        }
      >
        {preview && (
          <>
            <p data-testid="restore-manifest">
              {t("backup.backupCreated")}
              {backup_time(preview.manifest.created_at, lang, none)}
              {" · "}Qalo Desktop {preview.manifest.app_version} · {t("backup.dataFiles", { count: preview.manifest.files.length })}
            </p>
            <ul>
              <li>{t("backup.currentRecordsReplaced")}</li>
              <li>{t("backup.originalWorkFiles")}</li>
              <li>{t("backup.automaticAnalysisBackup")}</li>
            </ul>
            <Field label={t("backup.typeConfirmRestart", { phrase: CONFIRM_PHRASE })}>
              <TextInput
                value={typed}
                disabled={busy}
                onChange={set_typed}
                onCompositionStart={() => set_composing(true)}
                onCompositionEnd={() => set_composing(false)}
                testId="restore-phrase"
              />
            </Field>
            <StatusLine message={failure} />
          </>
        )}
      </Dialog>
    </section>
  );
}
