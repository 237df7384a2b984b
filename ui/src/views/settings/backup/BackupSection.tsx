import { useCallback, useRef, useState } from "react";
import { Checkbox } from "../../../components/Checkbox";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { Dialog } from "../../../components/Dialog";
import { StatusLine } from "../../../components/StatusLine";
import { call_command, error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { usePoll, useSection } from "../use_section";
import {
  GIT_PRIVATE_CODE,
  backup_time,
  feedback_line,
  phrase_confirms,
  type BackupConfig,
  type BackupStatus,
  type RestorePreview,
} from "./backup_rules";

export function BackupSection() {
  const { lang, p } = useI18n();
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
      const next = (await call_command("backup_status")) as BackupStatus;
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
    if (left) void call_command("discard_backup_preview", { token: left.token }).catch(() => undefined);
  });

  const save = () =>
    act(async () => {
      await call_command("save_backup_settings", {
        directory: folder,
        enabled: automatic,
        intervalMinutes: Number(interval),
        keepCount: Number(keep),
      });
      set_notice(p("备份设置已保存", "Backup settings saved"));
      await load();
    });

  const back_up = () =>
    act(async () => {
      await call_command("create_backup");
      const next = await load();
      // A run's warning (materials left out, old archives kept) begins by saying the backup was made.
      set_notice(
        next?.state.warning
          ? ""
          : p("备份已保存并校验；云端同步请查看云盘客户端。", "Backup saved and verified. Check your cloud client for upload status."),
      );
    });

  const make_private = () =>
    act(async () => {
      const path = (await call_command("prepare_private_cloud_folder", { directory: folder })) as string;
      set_folder(path);
      set_notice(
        p(
          "私有子文件夹已创建并排除 Git。请保存备份设置；不要强制添加此目录到 Git。",
          "Private folder created and excluded from Git. Save backup settings; do not force-add it to Git.",
        ),
      );
    });

  const validate = () =>
    act(async () => {
      const reply = (await call_command("preview_backup_restore", { path: archive })) as RestorePreview;
      if (!alive.current) {
        void call_command("discard_backup_preview", { token: reply.token }).catch(() => undefined);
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
    if (left) void call_command("discard_backup_preview", { token: left.token }).catch(() => undefined);
  };

  const confirm = () => {
    if (!preview || !phrase_confirms(typed, composing)) return;
    void act(async () => {
      try {
        await call_command("confirm_backup_restore", { token: preview.token, confirmationName: typed });
        await call_command("restart_after_restore");
      } catch (reason) {
        void load();
        throw reason;
      }
    });
  };

  const cancel_pending = () =>
    act(async () => {
      await call_command("cancel_pending_restore");
      await load();
    });

  const config: BackupConfig | undefined = status?.config;
  const running = status?.running ?? false;
  const pending = status?.restore_pending ?? false;
  const none = p("尚无备份", "No backup yet");
  const feedback = feedback_line(
    failure,
    notice,
    status,
    p("已安排恢复，请展开“历史备份与恢复”完成重启", "Restore pending. Open Backup & recovery to restart."),
  );

  return (
    <section id="backup-history" className="settings-section" data-testid="backup-section">
      <details className="settings-block" open>
        <summary>
          <strong>{p("历史备份与恢复", "Backup & recovery")}</strong>
          <small>{p("保留历史副本，便于误删后找回。同步中的删除可能传播到其他设备。", "Keep snapshots for recovery. Deletions may propagate through sync.")}</small>
          <span data-testid="backup-summary-time">{running ? p("正在备份…", "Backing up…") : backup_time(status?.state.last_success, lang, none)}</span>
        </summary>
        <div className="settings-row">
          <Button loading={busy || running} disabled={!config?.directory || pending} onClick={() => void back_up()} testId="backup-now">
            {p("立即备份", "Back up now")}
          </Button>
          <small>
            {config?.directory
              ? p("保存到已配置的备份文件夹", "Saves to your configured backup folder")
              : p("首次使用，请展开下方设置选择备份位置", "Choose a backup location in the settings below to begin")}
          </small>
        </div>
        <details className="settings-block">
          <summary>{p("备份设置 · 位置、周期与保留份数", "Backup settings · location, schedule & retention")}</summary>
          <Field label={p("备份文件夹", "Backup folder")}>
            <TextInput
              value={folder}
              placeholder={p("选择独立文件夹，可粘贴路径", "Choose a separate folder or paste its path")}
              onChange={set_folder}
              testId="backup-folder"
            />
          </Field>
          {failure.includes(GIT_PRIVATE_CODE) && (
            <div className="settings-row">
              <Button variant="secondary" loading={busy} onClick={() => void make_private()} testId="backup-private">
                {p("创建私有云盘子文件夹", "Create private cloud subfolder")}
              </Button>
              <small>
                {p(
                  "将在所选位置创建 QaloDesktop-private 和 Git 排除文件，现有文件保持原样。",
                  "Creates QaloDesktop-private with a Git exclusion file; existing files stay unchanged.",
                )}
              </small>
            </div>
          )}
          <div className="settings-form__row">
            <Checkbox checked={automatic} onChange={set_automatic} testId="backup-auto" label={p("自动备份", "Automatic backup")} />
            <Field label={p("间隔（分钟）", "Interval (minutes)")}>
              <TextInput className="number-field" type="number" min={30} max={10080} value={interval} onChange={set_interval} />
            </Field>
            <Field label={p("保留份数", "Copies to keep")}>
              <TextInput className="number-field" type="number" min={1} max={100} value={keep} onChange={set_keep} />
            </Field>
          </div>
          <p className="hint">
            {p(
              "自动备份在应用或托盘运行期间执行。仅清理本机创建且校验通过的旧备份；其他文件保持原样。",
              "Automatic backups run while the app or tray is active. Retention only removes verified backups created by this installation.",
            )}
          </p>
          <Button loading={busy} onClick={() => void save()} testId="backup-save">
            {p("保存备份设置", "Save backup settings")}
          </Button>
        </details>
        <p data-testid="backup-last">
          {running ? p("正在后台备份，可切换页面", "Backing up in the background") : p("最近成功备份", "Last successful backup")}{" "}
          {backup_time(status?.state.last_success, lang, none)} {status?.state.last_file && <code>{status.state.last_file}</code>}
        </p>
        <details className="settings-block">
          <summary>{p("备份包含什么？", "What is included?")}</summary>
          <p>
            {p(
              "项目、任务、等待事项、日历、收件箱、简报与报告、问答、专家与资料、分类记忆和应用设置。原始工作目录仅保留关联记录；源文件、缓存、临时文件和系统密钥环中的凭据不打包。",
              "Includes projects, tasks, waiting items, calendars, inbox, briefs, reports, conversations, experts and materials, memories and app preferences. External work folders are linked only. Source files, caches and credentials in the system keyring are excluded.",
            )}
          </p>
          <p>
            {p(
              "备份包未加密，请存放在私有文件夹。更换电脑后需要重新填写 API Key，并核对工作目录路径。",
              "Archives are not encrypted: store them privately. On another computer, re-enter API keys and check workspace paths.",
            )}
          </p>
        </details>
        <h4>{p("从备份恢复", "Restore a backup")}</h4>
        <p className="hint">
          {p(
            "先检查备份，再确认并重新启动。恢复会替换工作台记录，原始工作文件保持原样。",
            "Validate the archive, then confirm and restart. Restore replaces workbench records and leaves original work files untouched.",
          )}
        </p>
        <Field label={p("备份文件", "Backup file")}>
          <TextInput value={archive} placeholder=".qalobackup" onChange={set_archive} testId="restore-file" />
        </Field>
        <Button variant="secondary" loading={busy} disabled={!archive || running || pending} onClick={() => void validate()} testId="restore-preview">
          {p("检查并预览恢复", "Validate & preview")}
        </Button>
        {pending && (
          <div className="settings-row">
            <p className="warning">
              {p("恢复已确认，下一次启动将替换当前工作台数据。请先完成重启。", "Restore is confirmed and will replace current data at the next startup. Restart before continuing.")}
            </p>
            <Button variant="danger" onClick={() => void call_command("restart_after_restore")} testId="restore-restart">
              {p("重新启动并恢复", "Restart and restore")}
            </Button>
          </div>
        )}
        {status?.restore_error && status.restore_blocked && (
          <p className="warning" data-testid="restore-blocked">
            {p("本次启动未打开工作台数据，数据目录可能处于恢复替换的中途：", "This start did not open your data; the data folder may be midway through a restore: ")}
            {status.restore_error}
          </p>
        )}
        {status?.restore_error && !status.restore_blocked && (
          <div className="settings-row">
            <p className="warning" data-testid="restore-refused">
              {p("上次启动未执行恢复，当前数据保持不变：", "The restore was not applied at start-up; your current data is unchanged: ")}
              {status.restore_error}
            </p>
            <Button variant="secondary" loading={busy} onClick={() => void cancel_pending()} testId="restore-cancel">
              {pending ? p("取消待执行恢复", "Cancel the pending restore") : p("知道了", "Dismiss")}
            </Button>
          </div>
        )}
        {status?.has_rollback && (
          <p className="hint">
            {p("上一次恢复前的数据已保存在正式数据目录的 .restore-…/previous 中，可供故障回滚。", "The previous data is retained under .restore-…/previous in your data folder for recovery.")}
          </p>
        )}
      </details>
      {feedback && <StatusLine message={feedback.text} kind={feedback.error ? "error" : "info"} />}
      <details className="settings-block">
        <summary>{p("本机存储位置 · 数据与应用独立保存", "Local storage · separate from the application")}</summary>
        <p>
          {p("正式数据", "Personal data")} <code data-testid="backup-data-dir">{status?.data_directory ?? "—"}</code>
        </p>
        <p>
          {p("缓存与临时文件", "Cache & temporary files")} <code>{status?.cache_directory ?? "—"}</code>
        </p>
      </details>
      <Dialog
        open={dialog_open}
        title={p("确认恢复工作台数据", "Confirm data restore")}
        onClose={close_dialog}
        dismissible={!busy}
        footer={
          <>
            <Button variant="secondary" disabled={busy} onClick={close_dialog}>
              {p("取消", "Cancel")}
            </Button>
            <Button variant="danger" loading={busy} disabled={!phrase_confirms(typed, composing)} onClick={confirm} testId="restore-confirm">
              {p("确认并重启恢复", "Confirm & restart")}
            </Button>
          </>
        }
      >
        {preview && (
          <>
            <p data-testid="restore-manifest">
              {p("备份时间：", "Backup created: ")}
              {backup_time(preview.manifest.created_at, lang, none)}
              {" · "}Qalo Desktop {preview.manifest.app_version} · {preview.manifest.files.length} {p("个数据文件", "data files")}
            </p>
            <ul>
              <li>{p("当前工作台记录将被替换，恢复前的副本会保留。", "Current records will be replaced; the previous data will be retained.")}</li>
              <li>{p("源工作文件与本机 API Key 保持原样。", "Original work files and this device’s API keys remain unchanged.")}</li>
              <li>{p("恢复后自动分析和备份暂停；请重新确认工作目录。", "Automatic analysis and backup pause after restore. Review workspace bindings.")}</li>
            </ul>
            <Field label={p("请输入“恢复备份”确认，然后重新启动：", "Type 恢复备份 to confirm and restart:")}>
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
