// One browser and one window for the whole suite: the launch URL is valid once.
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

// playwright-core is installed with the front end's packages.
const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

let opened = null;

function launch_options() {
  return { executablePath: process.env.QALO_BROWSER || "/usr/bin/chromium", headless: true, args: FLAGS };
}

// A browser of its own, without the window's session cookie.
export async function bare_browser() {
  return chromium.launch(launch_options());
}

export async function session() {
  if (opened) return opened;
  const url = process.env.QALO_E2E_URL;
  if (!url) throw new Error("QALO_E2E_URL is not set (tests/e2e/run sets it)");
  const profile = mkdtempSync(join(tmpdir(), "qalo-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    ...launch_options(),
    viewport: { width: 1280, height: 800 },
    locale: "zh-CN",
  });
  const state = {
    context, profile, page: null, socket: null, console_errors: [], origin: new URL(url).origin,
    answers: new Map(),
    trace: null,  // an array while a spec times the calls: { cmd, ms, bytes, at } per reply
  };
  // Pass the window's socket through, keeping a handle to push shell events to the page
  // and answering the calls a spec stands in for as the program would.
  const live = [];
  await context.routeWebSocket(/\/ipc$/, (ws) => {
    const server = ws.connectToServer();
    const calls_out = new Map();  // id → { cmd, at } while state.trace is on
    server.onMessage((message) => {
      if (state.trace && typeof message === "string") {
        const reply = JSON.parse(message);
        const call = calls_out.get(reply.id);
        calls_out.delete(reply.id);
        if (call) state.trace.push({ cmd: call.cmd, ms: performance.now() - call.at, bytes: message.length, at: performance.now() });
      }
      ws.send(message);
    });
    ws.onMessage((message) => {
      const call = typeof message === "string" ? JSON.parse(message) : null;
      if (call && state.trace) calls_out.set(call.id, { cmd: call.cmd, at: performance.now() });
      const answer = call && state.answers.get(call.cmd);
      if (answer) {
        void Promise.resolve(answer(call.args)).then((reply) => ws.send(JSON.stringify({ id: call.id, ...reply })));
      } else {
        server.send(message);
      }
    });
    // The window's socket, not a spec's short-lived one, is where shell events go.
    live.push(ws);
    state.socket = ws;
    ws.onClose((code, reason) => {
      if (live.includes(ws)) live.splice(live.indexOf(ws), 1);
      state.socket = live.at(-1) ?? null;
      server.close({ code, reason });
    });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (message) => {
    if (message.type() === "error") state.console_errors.push(message.text());
  });
  page.on("pageerror", (error) => state.console_errors.push(String(error)));
  await page.goto(url);
  await page.waitForURL(/\/index\.html$/);
  await page.getByTestId("view-today").waitFor();
  state.page = page;
  opened = state;
  return state;
}

export async function close_session() {
  if (!opened) return;
  const { context, profile } = opened;
  opened = null;
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

export function artifacts_dir() {
  const dir = process.env.QALO_E2E_ARTIFACTS || join(tmpdir(), "qalo-e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Sends a shell event to the page as the program would.
export function push_event(state, event, payload = null) {
  if (!state.socket) throw new Error("the window has no socket");
  state.socket.send(JSON.stringify({ event, payload }));
}

// Until `restore` is called, calls of `cmd` get `answer(args)` ({ ok } or { error }, or a promise
// of one) instead of the program's reply.
export function answer_command(state, cmd, answer) {
  state.answers.set(cmd, answer);
  return () => state.answers.delete(cmd);
}

export function fail_command(state, cmd, error) {
  return answer_command(state, cmd, () => ({ error }));
}
