// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { WindowedList } from "./WindowedList";

const ROW = 100;
// A row's height and the list's gap.
const PITCH = ROW + 8;
const at = (offset: number) => Math.floor(offset / PITCH) + 1;
const VIEW = 300;

// jsdom lays nothing out: rows get a fixed height, the scrolled box a fixed size.
const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight");
beforeAll(() => {
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.tagName === "LI" ? ROW : 0;
    },
  });
});
afterAll(() => {
  if (height) Object.defineProperty(HTMLElement.prototype, "offsetHeight", height);
});
afterEach(cleanup);

const frame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

function scroll_box(): HTMLDivElement {
  const box = document.createElement("div");
  box.style.overflowY = "auto";
  Object.defineProperty(box, "clientHeight", { value: VIEW });
  Object.defineProperty(box, "clientWidth", { value: 800 });
  let top = 0;
  Object.defineProperty(box, "scrollTop", { get: () => top, set: (value: number) => (top = value) });
  Object.defineProperty(box, "scrollHeight", { get: () => parseFloat(box.querySelector("ul")?.style.height ?? "0") });
  // The list starts at the top of the box and moves up as the box scrolls.
  const place = HTMLElement.prototype.getBoundingClientRect;
  box.getBoundingClientRect = place;
  const observer = new MutationObserver(() => {
    const ul = box.querySelector("ul");
    if (ul) ul.getBoundingClientRect = () => ({ ...place.call(ul), top: -top, y: -top, toJSON: () => ({}) });
  });
  observer.observe(box, { childList: true });
  box.scrollTo = ((options: ScrollToOptions) => {
    box.scrollTop = options.top ?? box.scrollTop;
    box.dispatchEvent(new Event("scroll"));
  }) as typeof box.scrollTo;
  document.body.appendChild(box);
  return box;
}

async function scroll(box: HTMLElement, top: number) {
  await act(async () => {
    box.scrollTop = top;
    box.dispatchEvent(new Event("scroll"));
  });
  await frame();
}

const ITEMS = Array.from({ length: 1000 }, (_, i) => ({ id: i + 1, title: `note ${i + 1}` }));

function list(keep?: number) {
  return (
    <WindowedList
      items={ITEMS}
      itemKey={(item) => item.id}
      estimate={ROW}
      label="Captured notes"
      keep={keep}
      rowProps={(item) => ({ "data-id": item.id })}
      render={(item) => (
        <>
          <span>{item.title}</span>
          <button type="button">open {item.id}</button>
          <button type="button">delete {item.id}</button>
        </>
      )}
    />
  );
}

const drawn = (box: HTMLElement) => [...box.querySelectorAll<HTMLElement>("li")].map((li) => Number(li.dataset.id));

describe("the windowed list", () => {
  it("draws the rows near the screen, in order, each with its place in the whole list", async () => {
    const box = scroll_box();
    render(list(), { container: box });
    await frame();
    const ids = drawn(box);
    expect(ids.length).toBeGreaterThan(2);
    expect(ids.length).toBeLessThan(20);
    expect(ids).toEqual([...ids].sort((a, b) => a - b));
    const first = box.querySelector("li")!;
    expect(first.getAttribute("aria-posinset")).toBe("1");
    expect(first.getAttribute("aria-setsize")).toBe("1000");
    expect(box.querySelector("ul")!.getAttribute("aria-label")).toBe("Captured notes");
    await scroll(box, 50_000);
    const later = drawn(box);
    expect(later).toContain(at(50_000));
    expect(later).not.toContain(1);
    expect(box.querySelector(`[data-id="${at(50_000)}"]`)!.getAttribute("aria-posinset")).toBe(String(at(50_000)));
  });

  it("keeps the focused row and the selected row drawn, in list order, while they are scrolled away", async () => {
    const box = scroll_box();
    render(list(4), { container: box });
    await frame();
    const button = box.querySelector<HTMLButtonElement>('[data-id="2"] button')!;
    act(() => button.focus());
    await scroll(box, 60_000);
    expect(document.activeElement).toBe(button);
    const ids = drawn(box);
    expect(ids.slice(0, 2)).toEqual([2, 5]);
    expect(ids).toContain(at(60_000));
    expect(ids).toEqual([...ids].sort((a, b) => a - b));
    // Once focus leaves the list, only the selected row stays.
    act(() => button.blur());
    await frame();
    expect(drawn(box)).not.toContain(2);
    expect(drawn(box)).toContain(5);
  });

  it("moves Tab on to a row not drawn yet, and Shift+Tab back", async () => {
    const box = scroll_box();
    render(list(), { container: box });
    await frame();
    const last = Math.max(...drawn(box));
    const leaving = box.querySelector<HTMLButtonElement>(`[data-id="${last}"] button:last-of-type`)!;
    act(() => leaving.focus());
    const tab = fireEvent.keyDown(leaving, { key: "Tab" });
    expect(tab).toBe(false);
    for (let i = 0; i < 10; i++) await frame();
    expect(document.activeElement?.textContent).toBe(`open ${last + 1}`);
    // Within a row Tab is the browser's.
    const inside = box.querySelector<HTMLButtonElement>(`[data-id="${last + 1}"] button`)!;
    expect(fireEvent.keyDown(inside, { key: "Tab" })).toBe(true);
    await scroll(box, 50_000);
    const first = Math.min(...drawn(box));
    const entering = box.querySelector<HTMLButtonElement>(`[data-id="${first}"] button`)!;
    act(() => entering.focus());
    expect(fireEvent.keyDown(entering, { key: "Tab", shiftKey: true })).toBe(false);
    for (let i = 0; i < 10; i++) await frame();
    expect(document.activeElement?.textContent).toBe(`delete ${first - 1}`);
  });
});
