import { Component, type ErrorInfo, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { reused_run_notice } from "./services/analysis_notice";
import { session_refused } from "./services/backend";
import { set_own_notice } from "./services/jobs";
import { useStore } from "./services/store";
import { NotConnected } from "./shell/NotConnected";
import { Shell } from "./shell/Shell";
import { preload_views } from "./views";

// A failure of the page itself leaves a bare page with its code and message.
class PageFailure extends Component<{ children: ReactNode }, { error: Error | null }> {
  override state = { error: null as Error | null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[page] render failed", error, info.componentStack);
  }

  override render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="page-failure">
        <h1>500</h1>
        <p>{error.message}</p>
      </div>
    );
  }
}

function Page() {
  return useStore(session_refused) ? <NotConnected /> : <Shell />;
}

/** Draws the page; the other views' script is fetched once the first reads are answered. */
export function mount(root: HTMLElement, first_reads: Promise<unknown>): void {
  set_own_notice(reused_run_notice);
  createRoot(root).render(
    <PageFailure>
      <Page />
    </PageFailure>,
  );
  void first_reads.then(() => requestIdleCallback(preload_views, { timeout: 1000 }));
}
