// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { listen_capture_keys } from "./capture_keys";

let stop = () => {};
afterEach(() => {
  stop();
  document.body.innerHTML = "";
});

function focused_button() {
  const button = document.createElement("button");
  document.body.append(button);
  button.focus();
  return button;
}

const key = (target: Element, type: "keydown" | "keyup", init: KeyboardEventInit) => {
  const event = new KeyboardEvent(type, { code: "Space", key: " ", bubbles: true, cancelable: true, ...init });
  const reached = vi.fn();
  target.addEventListener(type, reached);
  target.dispatchEvent(event);
  target.removeEventListener(type, reached);
  return { prevented: event.defaultPrevented, reached: reached.mock.calls.length > 0 };
};

describe("the capture keys in the window", () => {
  it("focus the capture box once and keep the Space from the focused button, up to its release", () => {
    const capture = vi.fn();
    stop = listen_capture_keys(window, capture);
    const button = focused_button();
    expect(key(button, "keydown", { ctrlKey: true, shiftKey: true })).toEqual({ prevented: true, reached: false });
    expect(key(button, "keydown", { ctrlKey: true, shiftKey: true, repeat: true }).prevented).toBe(true);
    // Ctrl and Shift are let go first.
    expect(key(button, "keyup", {})).toEqual({ prevented: true, reached: false });
    expect(capture).toHaveBeenCalledTimes(1);
  });

  const others: [string, KeyboardEventInit][] = [
    ["Space alone", {}],
    ["Shift+Space", { shiftKey: true }],
    ["Ctrl+Space", { ctrlKey: true }],
    ["Ctrl+Alt+Shift+Space", { ctrlKey: true, shiftKey: true, altKey: true }],
  ];
  it.each(others)("leave %s to the focused control", (_name, init) => {
    const capture = vi.fn();
    stop = listen_capture_keys(window, capture);
    const button = focused_button();
    expect(key(button, "keydown", init)).toEqual({ prevented: false, reached: true });
    expect(key(button, "keyup", init)).toEqual({ prevented: false, reached: true });
    expect(capture).not.toHaveBeenCalled();
  });
});
