import { useCallback, useEffect, useRef, useState } from "react";
import * as settings from "../../api/settings";
import { default_workspace_status, type WorkspaceStatus } from "../../api/workspace";
import { error_text } from "../../services/call";
import { translate, useI18n } from "../../services/i18n";
import { show_toast } from "../../services/toast";

export type { WorkspaceStatus };

export interface SettingsState {
  workspace: WorkspaceStatus | null;
  notifications: boolean;
  lead_minutes: number;
  autostart: boolean;
  version: string | null;
  error: string | null;
  info: string | null;
  change_notifications: (enabled: boolean) => void;
  change_lead: (minutes: number) => void;
  change_autostart: (enabled: boolean) => void;
}

declare const __APP_VERSION__: string;

// The system section's values: loaded in order, the first failure stops the rest.
export function useSettingsState(): SettingsState {
  const { lang } = useI18n();
  const [workspace, set_workspace] = useState<WorkspaceStatus | null>(null);
  const [notifications, set_notifications] = useState(true);
  const [lead_minutes, set_lead] = useState(60);
  const [autostart, set_autostart] = useState(false);
  // The build takes it from the same project file as the program, so no call is needed.
  const version: string | null = __APP_VERSION__;
  const [error, set_error] = useState<string | null>(null);
  const [info, set_info] = useState<string | null>(null);
  const load_number = useRef(0);

  useEffect(() => {
    const mine = ++load_number.current;
    const current = () => load_number.current === mine;
    void (async () => {
      try {
        const status = await default_workspace_status();
        if (!current()) return;
        set_workspace(status && typeof status === "object" ? status : null);
        const enabled = await settings.app_settings_get("notifications_enabled");
        if (!current()) return;
        if (enabled !== null && enabled !== undefined) set_notifications(enabled !== "false");
        const lead = await settings.app_settings_get("reminder_lead_minutes");
        if (!current()) return;
        if (lead !== null && lead !== undefined && Number.isFinite(Number(lead))) set_lead(Number(lead));
        const start = await settings.autostart_status();
        if (!current()) return;
        set_autostart(start === true);
      } catch (failure) {
        if (current()) set_error(error_text(failure));
      }
    })();
  }, [lang]);

  const change_notifications = useCallback((wanted: boolean) => {
    set_notifications(wanted);
    settings.set_notifications_enabled(wanted).then(
      (stored) => {
        set_notifications(stored === true || stored === "true");
        show_toast(() => translate("settings.saved"), "success");
      },
      (failure) => set_error(error_text(failure)),
    );
  }, []);

  const change_lead = useCallback((minutes: number) => {
    set_lead(minutes);
    settings.set_reminder_lead_minutes(minutes).then(
      (stored) => {
        if (Number.isFinite(Number(stored))) set_lead(Number(stored));
      },
      (failure) => set_error(error_text(failure)),
    );
  }, []);

  const change_autostart = useCallback((wanted: boolean) => {
    set_autostart(wanted);
    settings.set_autostart(wanted).then(
      (stored) => {
        const on = stored === true;
        set_autostart(on);
        set_info(translate(on ? "settings.autostartEnabled" : "settings.autostartDisabled"));
      },
      (failure) => set_error(error_text(failure)),
    );
  }, []);

  return {
    workspace, notifications, lead_minutes, autostart, version, error, info,
    change_notifications, change_lead, change_autostart,
  };
}
