import { Component, type ErrorInfo, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { session_refused } from "./services/backend";
import { load_language } from "./services/i18n";
import { useStore } from "./services/store";
import { NotConnected } from "./shell/NotConnected";
import { Shell } from "./shell/Shell";
import { preload_views } from "./views";
import { start_agenda_reads } from "./views/today/agenda_reads";
import "./styles/theme.css";
import "./styles/base.css";
import "./styles/components.css";
import "./styles/shell.css";
import "./styles/views.css";
import "./styles/matters.css";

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

const root = document.getElementById("root");
if (root) {
  const language = load_language();
  // The page opens on the dashboard; its reads queue right behind the language, and the other
  // views' script is fetched once they are answered.
  void start_agenda_reads().catch(() => {}).finally(() => requestIdleCallback(preload_views, { timeout: 1000 }));
  void language.finally(() => {
    createRoot(root).render(
      <PageFailure>
        <Page />
      </PageFailure>,
    );
  });
}
