export interface PageView<T> {
  rows: T[];
  total: number;
  pages: number;
  page: number;
  start: number;
  end: number;
}

export const PAGE_SIZE = 50;

export function page_view<T>(list: readonly T[], page: number, size: number = PAGE_SIZE): PageView<T> {
  const per_page = Number.isFinite(size) ? Math.max(1, Math.trunc(size)) : PAGE_SIZE;
  const total = list.length;
  const pages = Math.max(1, Math.ceil(total / per_page));
  const wanted = Number.isFinite(page) ? Math.trunc(page) : 1;
  const current = Math.min(Math.max(wanted, 1), pages);
  const rows = list.slice((current - 1) * per_page, current * per_page);
  const start = total === 0 ? 0 : (current - 1) * per_page + 1;
  const end = total === 0 ? 0 : start + rows.length - 1;
  return { rows, total, pages, page: current, start, end };
}
