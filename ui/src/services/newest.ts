import { useEffect, useRef } from "react";

/**
 * Requests of one kind where only the newest may write its answer: `begin` starts one and `watch`
 * follows the one in course; each gives a check that holds until another begins or `drop` is called.
 */
export class Newest {
  private at = 0;

  begin(): () => boolean {
    this.at += 1;
    return this.watch();
  }

  watch(): () => boolean {
    const mine = this.at;
    return () => mine === this.at;
  }

  drop(): void {
    this.at += 1;
  }
}

/** A Newest of the component: dropped when it unmounts, so no answer lands after. */
export function useNewest(): Newest {
  const newest = useRef<Newest | null>(null);
  newest.current ??= new Newest();
  const held = newest.current;
  useEffect(() => () => held.drop(), [held]);
  return held;
}
