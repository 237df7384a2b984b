import type { MessageKey } from "../../../i18n/zh-CN";
import { translate } from "../../../services/i18n";
import type { WeixinStatus } from "../../../api/weixin";
export type { WeixinStatus, WeixinLoginView } from "../../../api/weixin";

export const UNBOUND: WeixinStatus = { bound: false, enabled: false, connection_state: "unbound", last_received_at: null };

export const QR_PREFIX = "data:image/svg+xml;base64,";

// Connection states and login states share one list of labels.
const LABELS: Record<string, MessageKey> = {
  unbound: "weixin.stateUnbound",
  disabled: "weixin.stateDisabled",
  connecting: "weixin.stateConnecting",
  connected: "weixin.stateConnected",
  reconnecting: "weixin.stateReconnecting",
  needs_login: "weixin.stateNeedsLogin",
  wait: "weixin.stateWait",
  scaned: "weixin.stateScanned",
  need_verifycode: "weixin.stateNeedVerifyCode",
  expired: "weixin.stateExpired",
  verify_code_blocked: "weixin.stateVerifyCodeBlocked",
  binded_redirect: "weixin.stateBindedRedirect",
};

export function state_label(state: string, lang: string): string {
  const key = (Object.prototype.hasOwnProperty.call(LABELS, state) && LABELS[state]) || "weixin.stateWaiting";
  return translate(key, {}, lang);
}

// The login states after which polling stops and the QR code goes.
export function ends_polling(state: string): boolean {
  return state === "expired" || state === "verify_code_blocked" || state === "binded_redirect";
}

export function is_verify_code(raw: string): boolean {
  return /^[0-9]{4,12}$/.test(raw);
}
