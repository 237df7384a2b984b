import { call_command } from "../services/call";

// The storage records as the back end writes them, and one call per storage command.

export interface CategoryUsage {
  category: string;
  bytes: number;
  count: number;
  protected: number;
}

export interface StorageUsage {
  categories: CategoryUsage[];
  cache_bytes: number;
  database_bytes: number;
  cache_limit_bytes: number;
  high_water_percent: number;
  target_percent: number;
  last_cleanup_at: number | null;
}

export interface CleanupPlan {
  plan_id: string;
  estimated_bytes: number;
  estimated_count: number;
  warnings: string[];
}

export interface CleanupResult {
  deleted_count: number;
  skipped_count: number;
  failed_count: number;
}

export const get_storage_usage = () => call_command("get_storage_usage") as Promise<StorageUsage>;
// The plan of a cleanup of every category.
export const preview_storage_cleanup = () =>
  call_command("preview_storage_cleanup", { categories: null }) as Promise<CleanupPlan>;
export const execute_storage_cleanup = (planId: string) =>
  call_command("execute_storage_cleanup", { planId }) as Promise<CleanupResult>;
export const compact_storage_history = () => call_command("compact_storage_history") as Promise<unknown>;
export const clear_webview_data = () => call_command("clear_webview_data") as Promise<unknown>;
