import { useCallback, useEffect, useRef, useState } from "react";
import { Field } from "../../../components/Field";
import { TextInput } from "../../../components/TextInput";
import { Button } from "../../../components/Button";
import { StatusLine } from "../../../components/StatusLine";
import * as weixin from "../../../api/weixin";
import { error_text } from "../../../services/call";
import type { MessageKey } from "../../../i18n/zh-CN";
import { useI18n } from "../../../services/i18n";
import { ends_polling, is_verify_code, QR_PREFIX, state_label, UNBOUND, type WeixinStatus } from "./weixin_rules";

const MENU: [string, MessageKey][] = [
  ["一", "weixin.menuOrganize"],
  ["二", "weixin.menuBrief"],
  ["三", "weixin.menuProgress"],
  ["四", "weixin.menuPending"],
  ["五", "weixin.menuExit"],
];

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function WeixinSection() {
  const { t, lang } = useI18n();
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
      const next = await weixin.get_weixin_status();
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
        const view = await weixin.poll_weixin_login();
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
      const view = await weixin.begin_weixin_login();
      if (!current(mine)) return;
      if (!view.qr_image || !view.qr_image.startsWith(QR_PREFIX)) {
        throw new Error(t("weixin.unableDisplayQr"));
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
      await weixin.submit_weixin_verifycode(code.trim());
      set_code("");
    } catch (reason) {
      set_error(error_text(reason));
    } finally {
      set_busy_both(false);
    }
  };

  const status_change = async (change: () => Promise<WeixinStatus>, unlinking = false) => {
    set_busy_both(true);
    set_error("");
    attempt.current += 1;
    set_qr_image("");
    set_login_state("");
    if (unlinking) set_code("");
    try {
      set_status(await change());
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
          <h3>{t("weixin.wechatInput")}</h3>
          <p className="hint">{t("weixin.capturePhoneContinue")}</p>
        </div>
      </header>
      <p role="status" data-testid="weixin-status">
        {loading ? t("weixin.loadingConnectionStatus") : state_label(status.connection_state, lang)}
      </p>
      <ul className="hint">
        <li>{t("weixin.sendMessageSave")}</li>
        <li>
          {t("weixin.sendSummonWord")}
          {/* The bot matches this exact word in either language. */}
          <code lang="zh-CN">召唤秘书</code>
          {t("weixin.typeExactlyShown")}
        </li>
      </ul>
      <ol className="card" aria-label={t("weixin.wechatActionMenu")} data-testid="weixin-menu">
        {MENU.map(([numeral, key], index) => (
          <li key={numeral}>
            <strong>{lang === "zh-CN" ? numeral : String(index + 1)}</strong> {t(key)}
          </li>
        ))}
      </ol>
      <p className="hint">
        {t("weixin.whileMenuActive")}
      </p>
      <p className="hint">
        {t("weixin.afterUpgradingPreviously")}
      </p>
      <p className="hint">
        {t("weixin.onlyDirectText")}
      </p>
      <div className="card">
        <Button loading={busy} disabled={loading} onClick={() => void scan()} testId="weixin-scan">
          {status.bound ? t("weixin.pairAgain") : t("weixin.scanPairEnable")}
        </Button>
        {status.bound && (
          <>
            <Button
              variant="secondary"
              disabled={busy || loading}
              onClick={() => void status_change(() => weixin.set_weixin_enabled(!status.enabled))}
              testId="weixin-toggle"
            >
              {status.enabled ? t("weixin.pause") : t("weixin.enable")}
            </Button>
            <Button variant="ghost" disabled={busy || loading} onClick={() => void status_change(weixin.unlink_weixin, true)} testId="weixin-unlink">
              {t("weixin.unlink")}
            </Button>
          </>
        )}
      </div>
      {qr_image && (
        <img
          src={qr_image}
          width={236}
          height={236}
          alt={t("weixin.scanPairingQr")}
          data-testid="weixin-qr"
        />
      )}
      {login_state && (
        <p role="status" data-testid="weixin-login-state">
          {state_label(login_state, lang)}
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
          <Field label={t("weixin.phoneVerificationCode")}>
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
            {t("weixin.submitCode")}
          </Button>
        </form>
      )}
      <StatusLine message={error} kind="error" />
      <p className="hint">
        {t("weixin.mustCompleteFirst")}
      </p>
    </section>
  );
}
