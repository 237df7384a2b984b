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

const GIT_PRIVATE_CODE = "GIT_PRIVATE_FOLDER_REQUIRED";

export function SyncSection() {
  const { lang, p } = useI18n();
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
      const next = (await call_command("sync_status")) as SyncStatus;
      if (!alive.current) return;
      set_status(next);
      if (next.state.conflicts !== 0) {
        const list = (await call_command("list_sync_conflicts")) as SyncConflict[];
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
      const reply = (await call_command("probe_sync_folder", { directory })) as SyncProbe;
      if (!alive.current) return;
      set_probe(reply);
      set_dialog_open(true);
    });
  };

  const choose = async () => {
    try {
      const picked = await call_command("plugin:dialog|open", { options: { directory: true, multiple: false } });
      if (typeof picked !== "string" || !picked) return;
      set_folder(picked);
      await check(picked);
    } catch (reason) {
      set_failure(error_text(reason));
    }
  };

  const make_private = () =>
    act(async () => {
      const path = (await call_command("prepare_private_cloud_folder", { directory: folder })) as string;
      set_folder(path);
      const reply = (await call_command("probe_sync_folder", { directory: path.trim() })) as SyncProbe;
      set_probe(reply);
      set_dialog_open(true);
    });

  const connect = (mode: ConnectMode) =>
    act(async () => {
      await call_command("connect_sync_folder", { directory: folder.trim(), mode });
      set_dialog_open(false);
      set_notice(p("同步文件夹已连接，第一份数据已经写入或读取。", "Sync folder connected and the initial data exchange completed."));
      filled.current = false;
      await load();
    });

  const save = () =>
    act(async () => {
      await call_command("save_sync_schedule", { enabled: automatic, intervalMinutes: Number(interval) });
      set_notice(p("自动同步周期已保存", "Automatic sync schedule saved"));
      await load();
    });

  const sync_now = () =>
    act(async () => {
      await call_command("run_sync_now");
      set_notice(p("已完成本次文件夹数据交换", "Folder data exchange completed"));
      await load();
    });

  const make_primary = () =>
    act(async () => {
      await call_command("make_sync_ai_primary");
      set_notice(
        p(
          "本机已负责周期简报和自动报告。其他设备将在同步后停止重复生成。",
          "This device now runs scheduled briefs and reports. Other devices will stop duplicate generation after syncing.",
        ),
      );
      await load();
    });

  const resolve = async (id: string, choice: "local" | "remote") => {
    set_resolving(id);
    set_failure("");
    try {
      await call_command("resolve_sync_conflict", { id, choice });
      set_notice(p("冲突选择已保存，将在下次同步传播到其他设备。", "The choice was saved and will be shared on the next sync."));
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
    loading: p("读取状态…", "Loading…"),
    running: p("正在与同步文件夹交换数据", "Exchanging data with the sync folder"),
    connected: p("已连接；等待下一次同步", "Connected; waiting for the next sync"),
    failed: p("同步需要处理", "Sync needs attention"),
    disconnected: p("尚未连接同步文件夹", "Sync folder not connected"),
  }[badge];
  const feedback = feedback_of(failure, notice, status);
  const empty = p("空", "Empty");
  const mode_label: Record<ConnectMode, string> = {
    initialize_from_local: p("建立数据集并上传本机数据", "Create dataset from this device"),
    use_folder: p("使用文件夹中的数据", "Use folder data"),
    replace_with_local: p("以本机数据建立新基线", "Create new baseline from this device"),
  };

  return (
    <section id="sync" className="settings-section" data-testid="sync-section">
      <header className="settings-row">
        <div>
          <h4>{p("日常同步", "Everyday sync")}</h4>
          <p className="hint">{p("连接云盘文件夹，让多台电脑交换最新工作记录。", "Connect a cloud-drive folder to exchange the latest work records across devices.")}</p>
        </div>
        <span className={connected ? "badge badge--active" : "badge"} data-testid="sync-badge">
          {badge_text}
        </span>
      </header>
      {feedback && <StatusLine message={feedback.text} kind={feedback.error ? "error" : "info"} />}
      {failure.includes(GIT_PRIVATE_CODE) && (
        <div className="settings-row">
          <Button variant="secondary" loading={busy} onClick={() => void make_private()} testId="sync-private">
            {p("创建私有云盘子文件夹", "Create private cloud subfolder")}
          </Button>
          <small>
            {p(
              "创建 QaloDesktop-private 并排除 Git，现有文件保持原样。请勿强制添加此目录到 Git。",
              "Creates QaloDesktop-private excluded from Git; existing files stay unchanged. Do not force-add this folder.",
            )}
          </small>
        </div>
      )}
      <div className="settings-row">
        <Field label={p("同步文件夹", "Sync folder")} className="settings-row__grow">
          <TextInput
            value={folder}
            placeholder={p("选择 WPS、OneDrive 或其他云盘中的文件夹", "Choose a folder inside your cloud drive")}
            onChange={set_folder}
            testId="sync-folder"
          />
        </Field>
        <Button variant="secondary" disabled={busy} onClick={() => void choose()} testId="sync-choose">
          {p("选择文件夹", "Choose folder")}
        </Button>
        <Button loading={busy} disabled={!folder.trim()} onClick={() => void check(folder)} testId="sync-check">
          {config && folder === config.directory ? p("检查连接", "Review connection") : p("连接并同步", "Connect & sync")}
        </Button>
      </div>
      <p className="hint" data-testid="sync-plain-text">
        {p(
          "“同步完成”表示数据已安全写入或读取本机的同步文件夹。云盘上传进度请在对应云盘客户端查看。API Key、本机路径、缓存和源工作文件不会进入同步文件夹。",
          "“Sync completed” means data was safely written to or read from the local sync folder. Check the cloud client for upload progress. API keys, device paths, caches, and source work files stay local.",
        )}
      </p>
      <div className="settings-row">
        <Checkbox checked={automatic} onChange={set_automatic} testId="sync-auto" label={p("自动同步", "Automatic sync")} />
        <Field label={p("间隔（分钟）", "Interval (minutes)")}>
          <TextInput className="number-field" type="number" min={5} max={10080} value={interval} onChange={set_interval} testId="sync-interval" />
        </Field>
        <Button variant="secondary" loading={busy} onClick={() => void save()} testId="sync-save">
          {p("保存周期", "Save schedule")}
        </Button>
        <Button loading={busy || running} disabled={!connected} onClick={() => void sync_now()} testId="sync-now">
          {p("立即同步", "Sync now")}
        </Button>
      </div>
      <dl className="settings-summary" data-testid="sync-summary">
        <div>
          <dt>{p("最近成功", "Last success")}</dt>
          <dd data-testid="sync-last-success">{sync_time(status?.state.last_success, lang, p("尚未同步", "Not synced yet"))}</dd>
        </div>
        <div>
          <dt>{p("最近读取", "Last received")}</dt>
          <dd data-testid="sync-last-applied">{status?.state.last_applied ?? 0}</dd>
        </div>
        <div>
          <dt>{p("待处理冲突", "Conflicts")}</dt>
          <dd data-testid="sync-conflict-count">{status?.state.conflicts ?? 0}</dd>
        </div>
      </dl>
      {connected && config && (
        <div className="settings-block" data-testid="sync-ai-device">
          <strong>{p("自动 AI 分析设备", "Scheduled AI device")}</strong>
          <p>
            {config.ai_primary
              ? p("本机负责周期简报和报告，手动分析在所有设备都可使用。", "This device runs scheduled briefs and reports. Manual analysis remains available everywhere.")
              : p("根据当前同步信息，由另一台设备负责周期分析。", "According to the latest local sync information, another device runs scheduled analysis.")}
          </p>
          <small>
            {p(
              "切换前请暂停原设备的自动分析，并等待云盘传输完成；离线时无法确认另一台设备的状态。",
              "Before switching, pause scheduled analysis on the previous device and wait for cloud transfers. Another device’s offline state cannot be verified.",
            )}
          </small>
          {!config.ai_primary && (
            <Button variant="secondary" disabled={busy} onClick={() => void make_primary()} testId="sync-make-primary">
              {p("改由本机负责", "Make this device primary")}
            </Button>
          )}
        </div>
      )}
      {conflicts.length > 0 && (
        <details className="settings-block" open data-testid="sync-conflicts">
          <summary>
            {p("需要选择的冲突", "Conflicts requiring a choice")}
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
                  {p("保留本机", "Keep this device")}: {local}
                </Button>
                <Button
                  variant="secondary"
                  disabled={resolving !== ""}
                  title={remote}
                  onClick={() => void resolve(conflict.id, "remote")}
                  testId="sync-use-remote"
                >
                  {p("采用同步文件夹版本", "Use synced version")}: {remote}
                </Button>
              </div>
            );
          })}
        </details>
      )}
      <Dialog
        open={dialog_open}
        title={p("连接同步文件夹", "Connect sync folder")}
        onClose={close_dialog}
        dismissible={!busy}
        footer={
          <>
            <Button variant="secondary" disabled={busy} onClick={close_dialog} testId="sync-cancel">
              {p("取消", "Cancel")}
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
                {p("同步数据仍在传输或无法验证。请等待云盘完成后重新检查。", "Sync data is incomplete or cannot be verified. Wait for the cloud client and check again.")}
              </p>
            ) : (
              <p data-testid="sync-probe-text">
                {probe.kind === "empty" &&
                  p("这里还没有工作台数据。确认后会建立可识别的数据集，并写入本机现有数据。", "No workbench data was found. Confirm to create a recognizable dataset and publish this device’s current data.")}
                {probe.kind === "unrelated" &&
                  p(
                    `文件夹中已有 ${probe.entries} 个其他项目。工作台只会创建并管理自己的 QaloDesktop.sync 子目录。`,
                    `This folder contains ${probe.entries} other entries. The app will only create and manage its own QaloDesktop.sync subfolder.`,
                  )}
                {probe.kind === "existing" &&
                  p("检测到 Qalo Desktop 数据。请选择首次连接的数据起点。完成后进入双向同步。", "Qalo Desktop data was found. Choose the initial source. Bidirectional sync begins after this choice.")}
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
