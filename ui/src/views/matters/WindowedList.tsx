import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

const GAP = 8;
const FOCUSABLE = "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex='-1'])";

/** The nearest ancestor that scrolls vertically: the view's content area in the frame. */
export function scroll_parent(node: HTMLElement | null): HTMLElement | null {
  for (let at = node?.parentElement ?? null; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return (document.scrollingElement as HTMLElement | null) ?? null;
}

function focusables(row: Element | null | undefined): HTMLElement[] {
  return row ? [...row.querySelectorAll<HTMLElement>(FOCUSABLE)] : [];
}

/**
 * A list that puts only the rows near the screen into the page. The rows keep their order in
 * the page (so Tab walks them in order, and reaches rows not yet drawn), each carries its place
 * in the whole list for screen readers, and the row holding focus, or the one `keep` names,
 * stays drawn while it is scrolled away.
 */
export function WindowedList<T>({
  items, itemKey, estimate, label, testId, keep, center, render, rowClass, rowProps,
}: {
  items: readonly T[];
  itemKey: (item: T) => string | number;
  /** A row's height before it has been measured. */
  estimate: number;
  label: string;
  testId?: string;
  /** An index that stays drawn (a selected row). */
  keep?: number;
  /** An index to bring to the middle of the view once, when it is first given. */
  center?: number;
  render: (item: T, index: number) => ReactNode;
  rowClass?: (item: T) => string;
  rowProps?: (item: T) => Record<string, string | number | undefined>;
}) {
  const list = useRef<HTMLUListElement>(null);
  const [scroller, set_scroller] = useState<HTMLElement | null>(null);
  const [margin, set_margin] = useState(0);
  const [active, set_active] = useState<number | null>(null);

  useLayoutEffect(() => set_scroller(scroll_parent(list.current)), []);
  // Where the list starts inside the scrolled area; what stands above it may change in height.
  useLayoutEffect(() => {
    if (!scroller || !list.current) return;
    const top = list.current.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    if (Math.abs(top - margin) > 1) set_margin(top);
  });

  // A new function when the kept rows change: the list works out its rows again.
  const range = useCallback((visible: Range) => {
    const indexes = new Set(defaultRangeExtractor(visible));
    for (const extra of [active, keep]) if (extra !== null && extra !== undefined && extra >= 0 && extra < visible.count) indexes.add(extra);
    return [...indexes].sort((a, b) => a - b);
  }, [active, keep]);

  const virtual = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller,
    estimateSize: () => estimate,
    getItemKey: (index) => itemKey(items[index] as T),
    overscan: 6,
    gap: GAP,
    scrollMargin: margin,
    rangeExtractor: range,
  });

  const centred = useRef<number | undefined>(undefined);
  useEffect(() => {
    if (center === undefined || center < 0 || center >= items.length || centred.current === center || !scroller) return;
    centred.current = center;
    virtual.scrollToIndex(center, { align: "center" });
  }, [center, items.length, scroller, virtual]);

  const row_of = (node: EventTarget | null): number | null => {
    const row = node instanceof Element ? node.closest<HTMLElement>("[data-index]") : null;
    return row && list.current?.contains(row) ? Number(row.dataset.index) : null;
  };

  // Tab past the last drawn row (or Shift+Tab before the first) draws the next one and moves on.
  const step = (event: KeyboardEvent<HTMLUListElement>) => {
    if (event.key !== "Tab" || event.altKey || event.ctrlKey || event.metaKey) return;
    const at = row_of(event.target);
    if (at === null) return;
    const row = list.current?.querySelector(`[data-index="${at}"]`);
    const inside = focusables(row);
    const edge = event.shiftKey ? inside[0] : inside[inside.length - 1];
    if (edge !== event.target) return;
    const next = at + (event.shiftKey ? -1 : 1);
    if (next < 0 || next >= items.length) return;
    if (list.current?.querySelector(`[data-index="${next}"]`)) return;
    event.preventDefault();
    virtual.scrollToIndex(next, { align: "auto" });
    const move = (tries: number) => {
      const target = focusables(list.current?.querySelector(`[data-index="${next}"]`));
      const chosen = event.shiftKey ? target[target.length - 1] : target[0];
      if (chosen) chosen.focus();
      else if (tries > 0) requestAnimationFrame(() => move(tries - 1));
    };
    requestAnimationFrame(() => move(10));
  };

  const rows = virtual.getVirtualItems();
  return (
    <ul
      ref={list}
      className="item-rows item-rows--windowed"
      aria-label={label}
      data-testid={testId}
      style={{ height: virtual.getTotalSize(), position: "relative" }}
      onFocus={(event) => set_active(row_of(event.target))}
      onBlur={(event) => {
        if (row_of(event.relatedTarget) === null) set_active(null);
      }}
      onKeyDown={step}
    >
      {rows.map((row) => {
        const item = items[row.index] as T;
        return (
          <li
            key={row.key}
            ref={virtual.measureElement}
            data-index={row.index}
            aria-posinset={row.index + 1}
            aria-setsize={items.length}
            className={rowClass?.(item) ?? "item-row"}
            style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${row.start - margin}px)` }}
            {...rowProps?.(item)}
          >
            {render(item, row.index)}
          </li>
        );
      })}
    </ul>
  );
}
