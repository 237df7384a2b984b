import { Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ToastArea } from "../components/ToastArea";
import { load_appearance } from "../services/appearance";
import { listen } from "../services/backend";
import { register_shortcut, unregister_shortcut } from "../api/desktop";
import { poll_jobs } from "../services/jobs";
import { bump } from "../services/refresh";
import { VIEWS } from "../views";
import { listen_capture_keys } from "./capture_keys";
import { BACK_EVENT, focus_capture, NAVIGATE_EVENT } from "../services/page_events";
import {
  destination_of_detail, navigated, start_state, went_back, with_selected_work,
  type Destination, type NavigationState,
} from "../services/navigation";
import { SearchPalette } from "./SearchPalette";
import { Sidebar } from "./Sidebar";
import { TopBar } from "./TopBar";

const SHORTCUT = "CommandOrControl+Shift+Space";

export function Shell() {
  const [nav, set_nav] = useState<NavigationState>(start_state);
  const [searching, set_searching] = useState(false);
  const nav_ref = useRef(nav);
  nav_ref.current = nav;
  const content = useRef<HTMLElement>(null);
  const restore_scroll = useRef<number | null>(null);

  const navigate = useCallback((destination: Destination) => {
    restore_scroll.current = 0;
    set_nav(navigated(nav_ref.current, destination, content.current?.scrollTop ?? 0));
  }, []);

  const back = useCallback(() => {
    const previous = went_back(nav_ref.current);
    if (!previous) return;
    restore_scroll.current = previous.scroll;
    set_nav(previous.state);
  }, []);

  // After the new view has rendered, put the content area where it was.
  useLayoutEffect(() => {
    const offset = restore_scroll.current;
    if (offset === null) return;
    restore_scroll.current = null;
    const frame = requestAnimationFrame(() => {
      if (content.current) content.current.scrollTop = offset;
    });
    return () => cancelAnimationFrame(frame);
  }, [nav.view_key]);

  useEffect(() => {
    void load_appearance();
    const on_navigate = (event: Event) => {
      const destination = destination_of_detail((event as CustomEvent).detail);
      if (destination) navigate(destination);
    };
    window.addEventListener(NAVIGATE_EVENT, on_navigate);
    window.addEventListener(BACK_EVENT, back);
    const stop_capture = listen("quick-capture", () => focus_capture());
    const stop_weixin = listen("weixin-received", () => {
      bump("inbox", "analysis", "proposals");
      poll_jobs().catch(() => {});
    });
    const stop_keys = listen_capture_keys(window, focus_capture);
    const stop_shortcut = listen("global-shortcut", (payload) => {
      const event = (payload ?? {}) as { shortcut?: unknown; state?: unknown };
      if (event.state === "Pressed" && (event.shortcut === undefined || event.shortcut === SHORTCUT)) focus_capture();
    });
    let registered = false;
    let unmounted = false;
    register_shortcut(SHORTCUT).then(
      () => {
        registered = true;
        if (unmounted) unregister_shortcut(SHORTCUT).catch(() => {});
      },
      () => {},
    );
    return () => {
      unmounted = true;
      window.removeEventListener(NAVIGATE_EVENT, on_navigate);
      window.removeEventListener(BACK_EVENT, back);
      stop_capture();
      stop_weixin();
      stop_shortcut();
      stop_keys();
      if (registered) unregister_shortcut(SHORTCUT).catch(() => {});
    };
  }, [navigate, back]);

  const open_search = useCallback(() => set_searching(true), []);
  const close_search = useCallback(() => set_searching(false), []);
  const select_work = useCallback((id: number | undefined) => set_nav(with_selected_work(nav_ref.current, id)), []);

  const View = VIEWS[nav.current.view];
  const variant = nav.current.view === "today" ? " content--dashboard" : nav.current.view === "qa" ? " content--qa" : "";
  return (
    <div className="app-shell" data-view={nav.current.view}>
      <Sidebar current={nav.current.view} onNavigate={navigate} />
      <div className="main-column">
        <TopBar destination={nav.current} canGoBack={nav.stack.length > 0} onBack={back} onSearch={open_search} />
        <main className={`content${variant}`} ref={content} data-testid="content">
          <Suspense fallback={null}>
            <View key={nav.view_key} destination={nav.current} onSelectWork={select_work} />
          </Suspense>
        </main>
      </div>
      <ToastArea />
      <SearchPalette open={searching} onOpen={open_search} onClose={close_search} />
    </div>
  );
}
