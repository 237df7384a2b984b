// Ctrl+Shift+Space reaches the page whenever the desktop did not take it for itself. Its keys then
// mean the shortcut only: a focused button or check box must not also take the Space.
export function is_capture_keys(event: KeyboardEvent): boolean {
  return event.code === "Space" && event.shiftKey && (event.ctrlKey || event.metaKey) && !event.altKey;
}

/** Listens before every element does; returns the function that stops listening. */
export function listen_capture_keys(target: Window, on_capture: () => void): () => void {
  // The Space's release may come after Ctrl or Shift is let go; it is still the shortcut's.
  let swallowing = false;
  const down = (event: KeyboardEvent) => {
    if (!is_capture_keys(event)) return;
    event.preventDefault();
    event.stopPropagation();
    swallowing = true;
    if (!event.repeat) on_capture();
  };
  const up = (event: KeyboardEvent) => {
    if (event.code !== "Space" || !swallowing) return;
    swallowing = false;
    event.preventDefault();
    event.stopPropagation();
  };
  target.addEventListener("keydown", down, true);
  target.addEventListener("keyup", up, true);
  return () => {
    target.removeEventListener("keydown", down, true);
    target.removeEventListener("keyup", up, true);
  };
}
