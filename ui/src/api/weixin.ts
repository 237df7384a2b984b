import { call_command } from "../services/call";

// The WeChat input records as the back end writes them, and one call per command.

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

export const get_weixin_status = () => call_command("get_weixin_status") as Promise<WeixinStatus>;
export const begin_weixin_login = () => call_command("begin_weixin_login") as Promise<WeixinLoginView>;
export const poll_weixin_login = () => call_command("poll_weixin_login") as Promise<WeixinLoginView>;
export const submit_weixin_verifycode = (code: string) =>
  call_command("submit_weixin_verifycode", { code }) as Promise<unknown>;
export const set_weixin_enabled = (enabled: boolean) =>
  call_command("set_weixin_enabled", { enabled }) as Promise<WeixinStatus>;
export const unlink_weixin = () => call_command("unlink_weixin") as Promise<WeixinStatus>;
