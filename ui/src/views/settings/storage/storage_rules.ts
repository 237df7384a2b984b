// Byte counts as the Storage section shows them: B, KB or MB, one decimal above bytes.
export function format_bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// Percent of the limit, never beyond the bar.
export function fill_percent(bytes: number, limit: number): number {
  if (limit <= 0) return bytes > 0 ? 100 : 0;
  return Math.min(100, (bytes / limit) * 100);
}
