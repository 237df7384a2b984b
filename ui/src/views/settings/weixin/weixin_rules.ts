export interface WeixinStatus {
  bound: boolean;
  enabled: boolean;
  connection_state: string;
  last_received_at: number | null;
}

export interface WeixinLoginView {
  state: string;
  qr_image: string | null;
}

export const UNBOUND: WeixinStatus = { bound: false, enabled: false, connection_state: "unbound", last_received_at: null };

export const QR_PREFIX = "data:image/svg+xml;base64,";

// Connection states and login states share one list of labels.
const LABELS: Record<string, [string, string]> = {
  unbound: ["未绑定", "Not paired"],
  disabled: ["已暂停", "Paused"],
  connecting: ["正在连接", "Connecting"],
  connected: ["已连接，仅接收本人私聊", "Connected · owner-only direct messages"],
  reconnecting: ["连接中断，正在重试", "Reconnecting"],
  needs_login: ["登录已失效，请重新扫码", "Session expired · scan again"],
  wait: ["请用本人微信扫码，并在手机上确认", "Scan with your own WeChat account and confirm on your phone"],
  scaned: ["已扫码，请完成手机上的确认", "Scanned · complete confirmation on your phone"],
  need_verifycode: ["请输入手机上显示的验证码", "Enter the verification code shown on your phone"],
  expired: ["二维码已过期，请重新获取", "QR code expired · request another"],
  verify_code_blocked: ["验证次数过多，请重新获取二维码", "Too many verification attempts · request another QR code"],
  binded_redirect: ["微信提示已绑定；可尝试启用现有连接，或重新扫码", "WeChat reports an existing pairing; enable it or scan again"],
};

export function state_label(state: string, p: (zh: string, en: string) => string): string {
  const [zh, en] = (Object.prototype.hasOwnProperty.call(LABELS, state) && LABELS[state]) || ["等待连接", "Waiting for connection"];
  return p(zh, en);
}

// The login states after which polling stops and the QR code goes.
export function ends_polling(state: string): boolean {
  return state === "expired" || state === "verify_code_blocked" || state === "binded_redirect";
}

export function is_verify_code(raw: string): boolean {
  return /^[0-9]{4,12}$/.test(raw);
}
