import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { error_text } from "../services/call";

const POLL_MS = 3000;

// What a Settings section shares: the alive flag, the busy flag and the failure text,
// with one command at a time through `act`; a rejection lands in the feedback line.
export function useSection() {
  const alive = useRef(true);
  const [busy, set_busy] = useState(false);
  const [failure, set_failure] = useState("");

  const act = async (work: () => Promise<void>) => {
    set_busy(true);
    set_failure("");
    try {
      await work();
    } catch (reason) {
      if (alive.current) set_failure(error_text(reason));
    } finally {
      if (alive.current) set_busy(false);
    }
  };

  return { alive, busy, failure, set_failure, act };
}

// Loads on opening and every 3 s until the section closes.
export function usePoll(load: () => Promise<unknown>, alive: MutableRefObject<boolean>, on_close?: () => void) {
  const close_ref = useRef(on_close);
  close_ref.current = on_close;
  useEffect(() => {
    alive.current = true;
    void load();
    const timer = window.setInterval(() => void load(), POLL_MS);
    return () => {
      alive.current = false;
      window.clearInterval(timer);
      close_ref.current?.();
    };
  }, [load, alive]);
}
