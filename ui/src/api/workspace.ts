import { call_command } from "../services/call";

// One entry of the recent file changes: the newest change of one path.
export interface RecentFile {
  path: string;
  event_type: string;
  display_text: string;
  timestamp: number;
}

export const recent_files = (limit: number) => call_command("recent_files", { limit }) as Promise<RecentFile[]>;
