import { useRef, useSyncExternalStore } from "react";

// A value shared across the page; components read it with use_store.
export class Store<T> {
  private listeners = new Set<() => void>();

  constructor(private value: T) {}

  get = (): T => this.value;

  set(next: T): void {
    if (Object.is(next, this.value)) return;
    this.value = next;
    for (const listener of [...this.listeners]) listener();
  }

  update(change: (current: T) => T): void {
    this.set(change(this.value));
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

/**
 * A part of a store's value: the component renders again only when `select` gives a value that
 * `same` does not hold equal to the last one (a fresh list of the same ids, say).
 */
export function useStoreSelect<T, S>(store: Store<T>, select: (value: T) => S, same: (a: S, b: S) => boolean = Object.is): S {
  const last = useRef<{ source: T; picked: S } | null>(null);
  const read = () => {
    const source = store.get();
    const held = last.current;
    if (held && Object.is(held.source, source)) return held.picked;
    const picked = select(source);
    if (held && same(held.picked, picked)) {
      last.current = { source, picked: held.picked };
      return held.picked;
    }
    last.current = { source, picked };
    return picked;
  };
  return useSyncExternalStore(store.subscribe, read, read);
}
