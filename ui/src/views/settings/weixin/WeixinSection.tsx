import { useCallback, useEffect, useRef, useState } from "react";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { StatusLine } from "../../../components/StatusLine";
import { call_command, error_text } from "../../../services/call";
import { useI18n } from "../../../services/i18n";
import { ends_polling, is_verify_code, QR_PREFIX, state_label, UNBOUND, type WeixinLoginView, type WeixinStatus } from "./weixin_rules";

const MENU: [string, string, string][] = [
  ["一", "全局整理", "Organize the workspace"],
  ["二", "生成每日简报", "Prepare today's brief"],
  ["三", "查看整理进度", "Check progress"],
  ["四", "查看待确认数量", "Count pending suggestions"],
  ["五", "退出菜单", "Exit the menu"],
];

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function WeixinSection() {
  const { lang, p } = useI18n();
  const [status, set_status] = useState<WeixinStatus>(UNBOUND);
  const [loading, set_loading] = useState(true);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState("");
  const [qr_image, set_qr_image] = useState("");
  const [login_state, set_login_state] = useState("");
  const [code, set_code] = useState("");
  const attempt = useRef(0);
  const gone = useRef(false);
  const busy_ref = useRef(false);

  const read_status = useCallback(async () => {
    try {
      const next = (await call_command("get_weixin_status")) as WeixinStatus;
      if (!gone.current) set_status(next);
    } catch (reason) {
      if (!gone.current) set_error(error_text(reason));
    } finally {
      if (!gone.current) set_loading(false);
    }
  }, []);

  useEffect(() => {
    gone.current = false;
    void read_status();
    const timer = setInterval(() => {
      if (!busy_ref.current) void read_status();
    }, 5000);
    return () => {
      gone.current = true;
      attempt.current += 1;
      clearInterval(timer);
    };
  }, [read_status]);

  const set_busy_both = (value: boolean) => {
    busy_ref.current = value;
    set_busy(value);
  };
  const current = (mine: number) => !gone.current && attempt.current === mine;

  const poll_loop = async (mine: number) => {
    while (current(mine)) {
      try {
        const view = (await call_command("poll_weixin_login")) as WeixinLoginView;
        if (!current(mine)) return;
        set_login_state(view.state);
        if (view.state === "confirmed") {
          set_qr_image("");
          set_login_state("");
          await read_status();
          return;
        }
        if (ends_polling(view.state)) {
          set_qr_image("");
          return;
        }
      } catch (reason) {
        if (current(mine)) set_error(error_text(reason));
        return;
      }
      await sleep(1000);
    }
  };

  const scan = async () => {
    set_busy_both(true);
    set_error("");
    set_qr_image("");
    set_code("");
    attempt.current += 1;
    const mine = attempt.current;
    try {
      const view = (await call_command("begin_weixin_login")) as WeixinLoginView;
      if (!current(mine)) return;
      if (!view.qr_image || !view.qr_image.startsWith(QR_PREFIX)) {
        throw new Error(p("二维码显示失败，请重试", "Unable to display QR code; try again"));
      }
      set_qr_image(view.qr_image);
      set_login_state(view.state);
      void poll_loop(mine);
    } catch (reason) {
      if (!gone.current) set_error(error_text(reason));
    } finally {
      if (!gone.current) {
        set_busy_both(false);
        void read_status();
      }
    }
  };

  const submit_code = async () => {
    set_busy_both(true);
    set_error("");
    try {
      await call_command("submit_weixin_verifycode", { code: code.trim() });
      set_code("");
    } catch (reason) {
      set_error(error_text(reason));
    } finally {
      set_busy_both(false);
    }
  };

  const status_change = async (command: string, args?: Record<string, unknown>) => {
    set_busy_both(true);
    set_error("");
    attempt.current += 1;
    set_qr_image("");
    set_login_state("");
    if (command === "unlink_weixin") set_code("");
    try {
      set_status((await call_command(command, args)) as WeixinStatus);
    } catch (reason) {
      set_error(error_text(reason));
    } finally {
      set_busy_both(false);
    }
  };

  return (
    <section id="weixin" className="settings-section" data-testid="weixin-section">
      <header className="settings-section__head">
        <div>
          <h3>{p("微信入口", "WeChat input")}</h3>
          <p className="hint">{p("在手机上随手记录，在桌面端继续处理。", "Capture on your phone and continue on the desktop.")}</p>
        </div>
      </header>
      <p role="status" data-testid="weixin-status">
        {loading ? p("正在读取连接状态…", "Loading connection status…") : state_label(status.connection_state, p)}
      </p>
      <ul className="hint">
        <li>{p("直接发送一句话，就会按原话存入收件箱，无需打开菜单。", "Send a message to save it verbatim to your inbox. No menu is needed.")}</li>
        <li>
          {p("发送", "Send the summon word")}
          {/* The bot matches this exact word in either language. */}
          <code lang="zh-CN">召唤秘书</code>
          {p("，收到菜单后回复数字或中文序号。", " (type it exactly as shown) to open the menu, then reply with a number.")}
        </li>
      </ul>
      <ol className="card" aria-label={p("微信操作菜单", "WeChat action menu")} data-testid="weixin-menu">
        {MENU.map(([numeral, zh, en], index) => (
          <li key={numeral}>
            <strong>{lang === "zh-CN" ? numeral : String(index + 1)}</strong> {p(zh, en)}
          </li>
        ))}
      </ol>
      <p className="hint">
        {p(
          "菜单有效期 10 分钟，仅此时回复 1–5 或中文序号会执行操作；其他文字照常记录。选“五”退出后，数字也作为原话保存。整理和简报在电脑后台进行，建议仍由你在桌面端确认。",
          "While the menu is active for 10 minutes, replies 1–5 select an action. Other text is still saved as a note. Choose 5 to exit; numbers then become notes too. Analysis and briefs run on your computer; you confirm suggestions on the desktop.",
        )}
      </p>
      <p className="hint">
        {p(
          "旧版已绑定账号首次升级后，菜单需约 5 分钟完成安全切换，微信会提示剩余时间；普通文字记录不受影响。新安装首次绑定无需等待。",
          "After upgrading a previously paired installation, menu actions have a one-time safety window of about 5 minutes. WeChat shows the remaining time; ordinary notes still save. First-time pairing on a new installation does not require this wait.",
        )}
      </p>
      <p className="hint">
        {p(
          "仅接收扫码账号本人的私聊文字；群聊、语音、图片和附件不处理。微信回复操作回执、任务进度或待确认数量，不发送工作正文。",
          "Only direct text messages from the paired owner are accepted. Groups, voice, images and attachments are ignored. Replies contain acknowledgments, job status or pending counts, never work content.",
        )}
      </p>
      <div className="card">
        <Button loading={busy} disabled={loading} onClick={() => void scan()} testId="weixin-scan">
          {status.bound ? p("重新扫码绑定", "Pair again") : p("扫码绑定并启用", "Scan to pair and enable")}
        </Button>
        {status.bound && (
          <>
            <Button
              variant="secondary"
              disabled={busy || loading}
              onClick={() => void status_change("set_weixin_enabled", { enabled: !status.enabled })}
              testId="weixin-toggle"
            >
              {status.enabled ? p("暂停接收", "Pause") : p("启用接收", "Enable")}
            </Button>
            <Button variant="ghost" disabled={busy || loading} onClick={() => void status_change("unlink_weixin")} testId="weixin-unlink">
              {p("解除绑定", "Unlink")}
            </Button>
          </>
        )}
      </div>
      {qr_image && (
        <img
          src={qr_image}
          width={236}
          height={236}
          alt={p("请用本人微信扫描此绑定二维码", "Scan this pairing QR code with your own WeChat account")}
          data-testid="weixin-qr"
        />
      )}
      {login_state && (
        <p role="status" data-testid="weixin-login-state">
          {state_label(login_state, p)}
        </p>
      )}
      {login_state === "need_verifycode" && (
        <form
          className="card"
          onSubmit={(event) => {
            event.preventDefault();
            if (is_verify_code(code)) void submit_code();
          }}
        >
          <Field label={p("手机验证码", "Phone verification code")}>
            <TextInput
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={12}
              pattern="[0-9]{4,12}"
              value={code}
              onChange={set_code}
              testId="weixin-code"
            />
          </Field>
          <Button type="submit" loading={busy} disabled={!is_verify_code(code)} testId="weixin-code-submit">
            {p("提交验证码", "Submit code")}
          </Button>
        </form>
      )}
      <StatusLine message={error} kind="error" />
      <p className="hint">
        {p(
          "首次使用需由你扫码确认。建议只在一台常开电脑启用接收，并保持工作台运行、网络连接正常；账号能否接入以微信实际返回为准。绑定凭据仅保存在本机安全凭据库，不随工作数据同步或备份。",
          "You must complete the first scan yourself. Enable receiving on one always-on computer and keep the workbench running and online. Account availability depends on WeChat. Pairing credentials stay in this computer’s secure credential store and are excluded from sync and backups.",
        )}
      </p>
    </section>
  );
}
