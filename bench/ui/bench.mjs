// Front-end figures with a researcher's volume, measured in Chromium against the real program.
// Run by hand (not in CI), from the repository root:
//
//   node bench/ui/bench.mjs [--turns 5] [--profile DIR] [--only reload] BINARY [BINARY...]
//
// Each binary runs isolated (its own data directory, headless), gets the same data seeded over
// its IPC (5,000 tasks with a 500-task project, 2,000 inbox items, 20,000 activity rows on one
// project, 2,000 calendar events this month), and its own browser window at 1280×800. The turns
// alternate between the binaries. Every step prints the median and worst of the turns, with the
// IPC calls the step made (median ms of each command; the page measures them itself, nothing is
// relayed). --profile writes Chromium traces per binary of the second turn's reload and inbox steps.
// --only reload times just the reads alone and the reload → Today rows step, beside the floor:
// the same reload of a page of the program that loads no script.
// Two linked folders are indexed before the turns: 2,800 files side by side in one folder, and
// 20,000 in 100 sub-folders; the Workspace steps time each from the click to its files and
// documents on screen, count the elements in <main> and take the longest task meanwhile.
// --only workspace runs just those steps; --only plan the Matters task tab alone, four times a turn.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { execFileSync } from "node:child_process";

const require = createRequire(new URL("../../ui/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const argv = process.argv.slice(2);
let turns = 5;
let profile_dir = null;
let only = null;
const binaries = [];
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === "--turns") turns = Number(argv[++i]);
  else if (argv[i] === "--profile") profile_dir = resolve(argv[++i]);
  else if (argv[i] === "--only") only = argv[++i];
  else binaries.push(resolve(argv[i]));
}
if (binaries.length === 0) {
  console.error("usage: node bench/ui/bench.mjs [--turns N] [--profile DIR] [--only reload] BINARY [BINARY...]");
  process.exit(2);
}

const TASKS = 5000;
const PROJECT_TASKS = 500;
const INBOX = 2000;
const ACTIVITY = 20000;
const EVENTS = 2000;
const IDLE_MS = 6000;
const KEYSTROKES = 40;
const FLAT_FILES = 2800;
const DEEP_FILES = 20000;
const DEEP_FOLDERS = 100;

// ---- the program ----

async function start_program(exe) {
  const root = mkdtempSync(join(tmpdir(), "qalo-bench-"));
  const run = join(root, ".test-runtime", "run-1");
  for (const dir of ["appdata", "localappdata", "temp"]) mkdirSync(join(run, dir), { recursive: true });
  const env = {
    ...process.env, QALO_ISOLATED_TEST: "1", APPDATA: join(run, "appdata"), LOCALAPPDATA: join(run, "localappdata"),
    TEMP: join(run, "temp"), TMP: join(run, "temp"),
  };
  const child = spawn(exe, ["--headless"], { env, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const url = await new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`${exe}: no launch URL\n${log}`)), 20000);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      const found = /\[lifecycle\] headless: open (http\S+)/.exec(log);
      if (found) {
        clearTimeout(timer);
        done(found[1]);
      }
    });
    child.on("exit", () => fail(new Error(`${exe} ended:\n${log}`)));
  });
  child.stderr.on("data", () => {});
  return { exe, child, root, url, db: join(run, "appdata", "QaloDesktop", "qalo-desktop.db") };
}

async function stop_program(program) {
  program.child.kill("SIGTERM");
  await new Promise((done) => {
    if (program.child.exitCode !== null) return done();
    program.child.on("exit", done);
    setTimeout(() => {
      program.child.kill("SIGKILL");
      done();
    }, 10000);
  });
  rmSync(program.root, { recursive: true, force: true });
}

// ---- the page: IPC timing, long tasks, first sight of selectors (installed before any script) ----

function page_probe() {
  const calls = [];
  const long_tasks = [];
  window.__bench = { calls, long_tasks };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const sent = new Map();
      const send = this.send.bind(this);
      this.send = (frame) => {
        try {
          const call = JSON.parse(frame);
          if (call && call.id !== undefined) sent.set(call.id, { cmd: call.cmd, at: performance.now() });
        } catch {}
        send(frame);
      };
      this.addEventListener("message", (event) => {
        if (typeof event.data !== "string") return;
        const id = /^\{"id":(\d+)/.exec(event.data)?.[1] ?? (() => { try { return JSON.parse(event.data).id; } catch { return undefined; } })();
        const call = sent.get(Number(id));
        if (!call) return;
        sent.delete(Number(id));
        calls.push({ cmd: call.cmd, sent: call.at, ms: performance.now() - call.at, bytes: event.data.length });
      });
    }
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) long_tasks.push({ at: entry.startTime, ms: entry.duration });
  }).observe({ type: "longtask", buffered: true });
}

// Clicks `click` (a selector, or nothing) and waits, frame by frame, until `done` matches a
// visible element; answers the milliseconds from the click to that frame.
async function timed(page, click, done) {
  return page.evaluate(async ({ click, done }) => {
    const visible = () => {
      for (const sel of done) {
        const el = document.querySelector(sel);
        if (el && el.getClientRects().length > 0) return true;
      }
      return false;
    };
    const start = performance.now();
    if (click) {
      const target = click.map((sel) => document.querySelector(sel)).find(Boolean);
      if (!target) throw new Error(`nothing to click: ${click}`);
      target.click();
    }
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (visible()) break;
      if (performance.now() - start > 30000) throw new Error(`never shown: ${done}`);
    }
    return { start, ms: performance.now() - start };
  }, { click, done });
}

// Types KEYSTROKES letters into `box`; answers, for each, the milliseconds from the key's event
// to the moment after the frame that showed it.
async function keystrokes(page, box) {
  await box.click();
  await page.evaluate(() => {
    window.__bench ??= {};
    window.__bench.keys = [];
    const target = document.activeElement;
    target.addEventListener("keydown", (event) => {
      const at = event.timeStamp;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__bench.keys.push(performance.now() - at);
        channel.port2.postMessage(0);
      });
    }, { capture: true });
  });
  for (let i = 0; i < KEYSTROKES; i++) {
    await page.keyboard.press(i % 2 ? "a" : "b");
    await page.waitForTimeout(60);
  }
  return page.evaluate(() => window.__bench.keys);
}

async function calls_since(page, start, until) {
  return page.evaluate(({ start, until }) => window.__bench.calls.filter((c) => c.sent >= start && c.sent <= until), { start, until });
}

// ---- seeding over the page's own origin (the launch cookie is the page's) ----

// Puts into the page a socket of its own and a call over it that answers the reply or fails with its error.
function seeding_ipc() {
  window.__seeding_ipc = async () => {
    const socket = new WebSocket(`ws://${location.host}/ipc`);
    await new Promise((r, f) => { socket.onopen = r; socket.onerror = f; });
    let next = 1;
    const waiting = new Map();
    socket.onmessage = (event) => {
      const reply = JSON.parse(event.data);
      const entry = waiting.get(reply.id);
      if (!entry) return;
      waiting.delete(reply.id);
      if ("error" in reply && reply.error !== undefined && reply.error !== null) entry.fail(new Error(`${entry.cmd}: ${reply.error}`));
      else entry.done(reply.ok ?? reply.result ?? reply);
    };
    const call = (cmd, args) => new Promise((done, fail) => {
      const id = next++;
      waiting.set(id, { cmd, done, fail });
      socket.send(JSON.stringify({ id, cmd, args }));
    });
    return { socket, call };
  };
}

async function seed(page, program) {
  const now = Math.floor(Date.now() / 1000);
  await page.evaluate(seeding_ipc);
  const ids = await page.evaluate(async ({ TASKS, PROJECT_TASKS, INBOX, EVENTS, now }) => {
    const { socket, call } = await window.__seeding_ipc();
    // Keeps a few calls in flight: the program answers them in turn.
    async function many(count, make) {
      let at = 0;
      const worker = async () => {
        while (at < count) {
          const i = at++;
          const [cmd, args] = make(i);
          await call(cmd, args);
        }
      };
      await Promise.all(Array.from({ length: 16 }, worker));
    }
    const big = await call("create_work", { title: "五百项任务的项目" });
    const busy = await call("create_work", { title: "两万条动态的项目" });
    const others = [];
    for (let i = 0; i < 10; i++) others.push(await call("create_work", { title: `项目 ${i + 1}` }));
    const priorities = ["low", "normal", "high"];
    await many(TASKS, (i) => ["create_task", {
      workId: i < PROJECT_TASKS ? big.id : i % 3 === 0 ? null : others[i % others.length].id,
      title: `任务 ${i + 1}：核对第 ${i % 97} 号样本的随访记录`,
      priority: priorities[i % 3],
      dueAt: i % 4 === 0 ? now + (i % 60) * 86400 : null,
      notes: i % 5 === 0 ? "补充说明：需要和合作方确认时间。" : null,
    }]);
    await many(INBOX, (i) => ["create_inbox_item", { content: `记下的想法 ${i + 1}：下周和团队讨论入组标准第 ${i % 13} 条的修改` }]);
    const first = new Date();
    first.setDate(1);
    first.setHours(8, 0, 0, 0);
    const month_start = Math.floor(first.getTime() / 1000);
    await many(EVENTS, (i) => ["create_calendar_event", {
      title: `日程 ${i + 1}`, startAt: month_start + (i % 28) * 86400 + (i % 10) * 3600, endAt: month_start + (i % 28) * 86400 + (i % 10) * 3600 + 1800,
      allDay: false, kind: "meeting", workId: null,
    }]);
    socket.close();
    return { big: big.id, busy: busy.id };
  }, { TASKS, PROJECT_TASKS, INBOX, EVENTS, now });
  // Activity rows are only written as side effects of other records; these go straight in.
  const sql = `.timeout 10000
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<${ACTIVITY})
INSERT INTO activity_events(timestamp,event_type,work_id,entity_type,entity_id,display_text)
SELECT ${now}-i*60,'task.created',${ids.busy},'task',i,'新建任务 '||i FROM n;
COMMIT;`;
  execFileSync("sqlite3", [program.db], { input: sql });
  return ids;
}

// ---- linked folders: written once per run, shared by the binaries ----

const KINDS = [
  ["txt", (i) => `随访记录 ${i}\n${"第 ${i} 号样本的访视结果与备注。".repeat(20)}\n`],
  ["md", (i) => `# 会议纪要 ${i}\n\n- 入组标准第 ${i % 13} 条\n- 下周确认时间\n\n${"讨论内容。".repeat(60)}\n`],
  ["html", (i) => `<!doctype html><html><head><meta charset="utf-8"><title>页面 ${i}</title></head><body><p>${"网页正文，第 " + i + " 页。".repeat(30)}</p></body></html>`],
  ["csv", (i) => `编号,姓名,结果\n${Array.from({ length: 30 }, (_, r) => `${i}-${r},受试者,${r % 3}`).join("\n")}\n`],
  ["bin", () => "\0\x01\x02 not a document"],
];

function write_folder(root, files, folders) {
  if (existsSync(join(root, ".complete"))) return root;
  rmSync(root, { recursive: true, force: true });
  for (let i = 0; i < files; i++) {
    const dir = folders ? join(root, `子目录 ${String(i % folders).padStart(3, "0")}`) : root;
    if (i < (folders || 1)) mkdirSync(dir, { recursive: true });
    const [ext, body] = KINDS[i % KINDS.length];
    writeFileSync(join(dir, `文档 ${String(i).padStart(5, "0")}.${ext}`), body(i));
  }
  writeFileSync(join(root, ".complete"), "");
  return root;
}

const folder_root = join(tmpdir(), "qalo-bench-folders");
const FOLDERS = [
  { title: "两千八百个文件的目录", path: () => write_folder(join(folder_root, "flat-2800"), FLAT_FILES, 0), files: FLAT_FILES + 1 },
  { title: "两万个文件的目录", path: () => write_folder(join(folder_root, "deep-20000"), DEEP_FILES, DEEP_FOLDERS), files: DEEP_FILES + 1 },
];

// Links both folders to projects of their own and waits until their first index has ended.
async function seed_folders(page) {
  const folders = FOLDERS.map((f) => ({ title: f.title, path: f.path(), files: f.files }));
  return page.evaluate(async (folders) => {
    const { socket, call } = await window.__seeding_ipc();
    const ids = [];
    for (const folder of folders) {
      const work = await call("create_work", { title: folder.title });
      const workspace = await call("attach_work_folder", { workId: work.id, path: folder.path });
      ids.push(workspace.id);
    }
    for (const [i, id] of ids.entries()) {
      for (;;) {
        const status = await call("workspace_document_status", { workspaceId: id });
        if (!status.indexing && status.total >= folders[i].files - 1) break;
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
    socket.close();
    return ids;
  }, folders);
}

// From the click to the frame that shows the folder's first files and its documents; the
// elements in <main> then, and the longest task from the click to a second after.
async function workspace_step(page, click, name) {
  const step = await page.evaluate(async ({ click, name }) => {
    const shown = () => {
      const head = document.querySelector("[data-testid=workspace-breadcrumb] [aria-current=location]");
      return head && head.textContent.includes(name) && document.querySelector("[data-testid=workspace-entry]")
        && document.querySelector("[data-testid=workspace-document]");
    };
    const target = typeof click === "string" ? document.querySelector(click)
      : [...document.querySelectorAll("[data-testid=workspace-directory] button")].find((b) => b.textContent.includes(click.card));
    if (!target) throw new Error(`nothing to click: ${JSON.stringify(click)}`);
    const start = performance.now();
    target.click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (shown()) break;
      if (performance.now() - start > 60000) throw new Error(`${name} never shown`);
    }
    const ms = performance.now() - start;
    await new Promise((r) => setTimeout(r, 1000));
    const tasks = window.__bench.long_tasks.filter((t) => t.at + t.ms >= start);
    return {
      start, ms,
      elements: document.querySelector("main").getElementsByTagName("*").length,
      longest: tasks.length ? Math.max(...tasks.map((t) => t.ms)) : 0,
    };
  }, { click, name });
  return step;
}

async function workspace_steps(page, out, record) {
  await page.locator(".sidebar [data-view=today]").click();
  await page.getByTestId("view-today").waitFor();
  await page.waitForTimeout(500);
  const [flat, deep] = FOLDERS.map((f) => f.path().split("/").at(-1));
  const first = await workspace_step(page, '.sidebar [data-view="workspace"]', flat);
  await record("Today → Workspace (2,800 files in one folder)", first);
  out["Workspace 2,800: elements in <main>"] = { value: first.elements, calls: {}, unit: "" };
  out["Workspace 2,800: longest task"] = { value: first.longest, calls: {} };
  await page.waitForTimeout(500);
  const second = await workspace_step(page, { card: deep }, deep);
  await record("Workspace → the 20,000-file folder", second);
  out["Workspace 20,000: elements in <main>"] = { value: second.elements, calls: {}, unit: "" };
  out["Workspace 20,000: longest task"] = { value: second.longest, calls: {} };
}

// ---- the steps ----

const SIDEBAR = (view) => [`.sidebar [data-view="${view}"]`];
const INBOX_CARD = ["[data-testid=inbox-row]"];
const TASK_ROW = ["[data-testid=task-row]"];
const TODAY_ROWS = ["[data-testid=focus-task]", "[data-testid=next-actions] li"];

async function click_tab(page, name) {
  await page.getByRole("tab", { name, exact: true }).click();
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor((sorted.length - 1) / 2)], worst: sorted.at(-1), best: sorted[0] };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

async function step_calls(page, start, ms) {
  const list = await calls_since(page, start, start + ms);
  const by = {};
  for (const c of list) (by[c.cmd] ??= []).push(c);
  return Object.fromEntries(Object.entries(by).map(([cmd, cs]) => [cmd, { n: cs.length, ms: Math.max(...cs.map((c) => c.ms)), kb: Math.max(...cs.map((c) => c.bytes)) / 1024 }]));
}

// Each read the steps make, alone on a quiet socket: what the program itself takes.
const ALONE = [
  ["list_inbox", {}], ["list_inbox_continuity", {}], ["list_tasks", { status: null, workId: null }],
  ["list_works", { status: null }], ["get_today", null], ["list_ai_jobs", {}], ["list_ai_jobs", { limit: 12 }],
];

async function reads_alone(page) {
  return page.evaluate(async (reads) => {
    const socket = new WebSocket(`ws://${location.host}/ipc`);
    await new Promise((r) => { socket.onopen = r; });
    let next = 1;
    const call = (cmd, args) => new Promise((done) => {
      const id = next++;
      const start = performance.now();
      socket.onmessage = (event) => done({ ms: performance.now() - start, bytes: event.data.length });
      socket.send(JSON.stringify({ id, cmd, args }));
    });
    const now = new Date();
    now.setHours(0, 0, 0, 0);
    const day = { dayStart: Math.floor(now.getTime() / 1000), dayEnd: Math.floor(now.getTime() / 1000) + 86400 };
    const out = {};
    for (const [cmd, args] of reads) {
      const name = `${cmd} ${JSON.stringify(args ?? day)}`;
      out[name] = [];
      for (let i = 0; i < 3; i++) out[name].push(await call(cmd, args ?? day));
    }
    // Today's three reads sent at once, as the agenda sends them: when each answer arrives.
    const burst = [["get_today", day], ["list_tasks", { status: null, workId: null }], ["list_works", { status: null }]];
    const arrived = {};
    await new Promise((done) => {
      const start = performance.now();
      socket.onmessage = (event) => {
        const id = JSON.parse(event.data).id;
        arrived[`burst: ${burst[id - 1000][0]} answered after`] = [{ ms: performance.now() - start, bytes: event.data.length }];
        if (Object.keys(arrived).length === burst.length) done();
      };
      burst.forEach(([cmd, args], i) => socket.send(JSON.stringify({ id: 1000 + i, cmd, args })));
    });
    socket.close();
    return { ...out, ...arrived };
  }, ALONE);
}

// From the reload to the frame after the first Today row is drawn, in the page's own clock.
async function reload_today(page) {
  await page.reload();
  const reload = await page.evaluate(async (done) => {
    for (;;) {
      if (done.some((sel) => document.querySelector(sel))) break;
      await new Promise((r) => requestAnimationFrame(r));
      if (performance.now() > 30000) throw new Error("Today rows never shown");
    }
    await new Promise((r) => requestAnimationFrame(r));
    return { start: 0, ms: performance.now() };
  }, TODAY_ROWS);
  if (process.env.QALO_BENCH_CALLS) console.error(JSON.stringify(await calls_since(page, 0, reload.ms)));
  return reload;
}

// The same reload and frame for a page of the program's origin that loads no script: what the
// browser and this harness cost before any of the page's own work.
async function reload_floor(page, back_to) {
  await page.bringToFront();
  await page.reload();
  const ms = await page.evaluate(async () => {
    await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now();
  });
  await back_to.bringToFront();
  return { ms };
}

async function one_turn(bench, turn) {
  const { page, ids } = bench;
  // The second turn's: the first reload after seeding still fills the browser's code cache.
  const trace = profile_dir && turn === Math.min(1, turns - 1);
  const out = {};
  for (const [name, runs] of Object.entries(await reads_alone(page))) {
    out[`ipc alone: ${name}`] = { value: stats(runs.map((r) => r.ms)).median, calls: {}, kb: runs[0].bytes / 1024 };
  }
  if (only === "reload") {
    out["floor: reload of a script-free page → its frame"] = { value: (await reload_floor(bench.floor_page, page)).ms, calls: {} };
    if (trace) await bench.browser_trace.start();
    const reload = await reload_today(page);
    if (trace) writeFileSync(join(profile_dir, `${bench.name}-reload.json`), await bench.browser_trace.stop());
    out["reload → Today rows"] = { value: reload.ms, calls: await step_calls(page, reload.start, reload.ms) };
    await page.waitForTimeout(1500);
    return out;
  }
  const record = async (name, result, extra = {}) => {
    out[name] = { value: result.ms, calls: result.start !== undefined ? await step_calls(page, result.start, result.ms) : {}, ...extra };
  };
  if (only === "workspace") {
    await page.reload();
    await page.getByTestId("view-today").waitFor();
    await workspace_steps(page, out, record);
    return out;
  }

  if (only === "plan") {
    // The task tab alone, a few times a turn, each from a reloaded page's Matters view,
    // with the longest task meanwhile: a slow turn shows whether script, layout or a
    // collection held the page.
    for (let i = 1; i <= 4; i++) {
      await page.reload();
      await page.getByTestId("view-today").waitFor();
      await page.waitForTimeout(500);
      await timed(page, SIDEBAR("matters"), INBOX_CARD);
      await page.waitForTimeout(300);
      const plan = await open_plan(page);
      await record(`待整理 → 待推进 (5,000 tasks), visit ${i}`, plan);
      const longest = await page.evaluate(({ start, ms }) => {
        const tasks = window.__bench.long_tasks.filter((t) => t.at + t.ms >= start && t.at <= start + ms);
        return tasks.length ? Math.max(...tasks.map((t) => t.ms)) : 0;
      }, plan);
      out[`visit ${i}: longest task`] = { value: longest, calls: {} };
      const calls = Object.entries(out[`待整理 → 待推进 (5,000 tasks), visit ${i}`].calls).map(([cmd, c]) => `${cmd} ${c.ms.toFixed(1)} ms`);
      console.error(`[plan] ${bench.name} turn ${turn + 1} visit ${i}: ${plan.ms.toFixed(1)} ms, longest task ${longest} ms; ${calls.join(", ")}`);
    }
    return out;
  }

  // Today → Matters 待整理, first visit after a reload, then a return visit.
  await page.reload();
  await page.getByTestId("view-today").waitFor();
  await page.waitForTimeout(500);
  if (trace) await bench.browser_trace.start();
  await record("Today → 待整理, first visit", await timed(page, SIDEBAR("matters"), INBOX_CARD));
  await (await page.locator(".sidebar [data-view=today]")).click();
  await page.getByTestId("view-today").waitFor();
  await page.waitForTimeout(300);
  await record("Today → 待整理, return visit", await timed(page, SIDEBAR("matters"), INBOX_CARD));
  await page.waitForTimeout(300);
  await record("待整理 → 待推进 (5,000 tasks)", await open_plan(page));
  await click_tab(page, "待整理");
  await page.locator(INBOX_CARD[0]).first().waitFor();
  await page.waitForTimeout(500);

  // What the inbox puts in the page.
  const size = await page.evaluate(() => {
    let height = 0;
    for (const el of document.querySelectorAll("*")) if (el.scrollHeight > el.clientHeight + 1) height = Math.max(height, el.scrollHeight);
    return { elements: document.getElementsByTagName("*").length, height };
  });
  out["inbox: page elements"] = { value: size.elements, calls: {}, unit: "" };
  out["inbox: scroll height (px)"] = { value: size.height, calls: {}, unit: "" };

  // Idle on the inbox.
  const idle_from = await page.evaluate(() => performance.now());
  await page.waitForTimeout(IDLE_MS);
  const idle = await page.evaluate((from) => window.__bench.long_tasks.filter((t) => t.at >= from), idle_from);
  out["idle 6 s on the inbox: long tasks"] = { value: idle.length, calls: await step_calls(page, idle_from, IDLE_MS), unit: "" };
  out["idle 6 s on the inbox: longest task"] = { value: idle.length ? Math.max(...idle.map((t) => t.ms)) : 0, calls: {} };

  // Keystroke → frame in the inbox composer, beside the same in a bare text area (the floor).
  const box = page.locator(".inbox-section textarea, .inbox-section input[type=text]").first();
  const keys = await keystrokes(page, box);
  out["keystroke → frame in the inbox composer, p90"] = { value: percentile(keys, 90), calls: {} };
  out["keystroke → frame, max"] = { value: Math.max(...keys), calls: {} };
  await box.fill("");
  if (trace) writeFileSync(join(profile_dir, `${bench.name}-inbox.json`), await bench.browser_trace.stop());
  const bare = await bench.context.newPage();
  await bare.setContent("<textarea rows=2 cols=60></textarea>");
  const floor = await keystrokes(bare, bare.locator("textarea"));
  await bare.close();
  out["floor: keystroke → frame in a bare text area, p90"] = { value: percentile(floor, 90), calls: {} };

  // Reload → Today rows.
  out["floor: reload of a script-free page → its frame"] = { value: (await reload_floor(bench.floor_page, page)).ms, calls: {} };
  if (trace) await bench.browser_trace.start();
  const reload = await reload_today(page);
  await record("reload → Today rows", reload);
  if (trace) writeFileSync(join(profile_dir, `${bench.name}-reload.json`), await bench.browser_trace.stop());

  // Projects: the 500-task project, then the one with 20,000 activity rows.
  // Each from the other project's page, so that the click always loads the project.
  await record("Projects → the 500-task project", await open_work(page, "五百项任务的项目", "两万条动态的项目"));
  await record("Projects → the 20,000-activity project", await open_work(page, "两万条动态的项目", "五百项任务的项目"));

  // The search palette from its call.
  await page.locator("[data-testid=open-search]").click();
  const input = page.locator("[data-testid=search-palette] input");
  await input.waitFor();
  const search = await page.evaluate(async () => {
    const input = document.querySelector("[data-testid=search-palette] input");
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const start = performance.now();
    setter.call(input, "随访记录");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (document.querySelector("[data-testid=search-palette] .palette__hit")) break;
      if (performance.now() - start > 30000) throw new Error("no search hits");
    }
    return { start, ms: performance.now() - start };
  });
  await record("search palette: typed → hits", search);
  await page.keyboard.press("Escape");

  // The calendar with this month's 2,000 events.
  await page.locator(".sidebar [data-view=today]").click();
  await page.getByTestId("view-today").waitFor();
  await page.waitForTimeout(300);
  await record("Today → Calendar (2,000 events this month)", await timed(page, SIDEBAR("calendar"), ["[data-testid=calendar-day] [data-testid=calendar-card]", "[data-testid=calendar-card]"]));
  await workspace_steps(page, out, record);
  return out;
}

// The plan: the tab is a button without a stable selector in every build; clicked in the page.
async function open_plan(page) {
  return page.evaluate(async (done) => {
    const button = [...document.querySelectorAll("[role=tab]")].find((b) => b.textContent.trim() === "待推进");
    const start = performance.now();
    // As a pointer does: the stage tabs switch on the press, older pages on the click.
    button.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
    button.focus();
    button.dispatchEvent(new MouseEvent("mouseup", { bubbles: true, cancelable: true, button: 0 }));
    button.click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (done.some((sel) => document.querySelector(sel))) break;
      if (performance.now() - start > 30000) throw new Error("plan never shown");
    }
    return { start, ms: performance.now() - start };
  }, TASK_ROW);
}

async function open_work(page, title, from) {
  await page.locator(".sidebar [data-view=today]").click();
  await page.getByTestId("view-today").waitFor();
  await page.locator(".sidebar [data-view=works]").click();
  await page.getByTestId("view-works").waitFor();
  await page.getByTestId("work-item").filter({ hasText: from }).click();
  await page.getByTestId("work-title").filter({ hasText: from }).waitFor();
  await page.waitForTimeout(500);
  return page.evaluate(async (title) => {
    const item = [...document.querySelectorAll("[data-testid=work-item]")].find((b) => b.textContent.includes(title));
    const start = performance.now();
    // The row selects through the button inside it.
    (item.querySelector("button") ?? item).click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      const shown = document.querySelector("[data-testid=work-title]");
      if (shown && shown.textContent.includes(title)) break;
      if (performance.now() - start > 30000) throw new Error(`work ${title} never shown`);
    }
    await new Promise((r) => requestAnimationFrame(r));
    return { start, ms: performance.now() - start };
  }, title);
}

// ---- main ----

const benches = [];
try {
  for (const [i, exe] of binaries.entries()) {
    const program = await start_program(exe);
    const profile = mkdtempSync(join(tmpdir(), "qalo-bench-profile-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.QALO_BROWSER || "/usr/bin/chromium", headless: true,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking"],
      viewport: { width: 1280, height: 800 }, locale: "zh-CN",
    });
    await context.addInitScript(page_probe);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(program.url);
    await page.waitForURL(/\/index\.html$/);
    await page.getByTestId("view-today").waitFor();
    const t0 = Date.now();
    const ids = await seed(page, program);
    console.error(`[bench] ${exe}: seeded in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    if (only !== "reload" && only !== "plan") {
      const t1 = Date.now();
      await seed_folders(page);
      console.error(`[bench] ${exe}: folders linked and indexed in ${((Date.now() - t1) / 1000).toFixed(1)} s`);
    }
    const browser_trace = {
      start: () => context.browser()?.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "disabled-by-default-v8.cpu_profiler", "blink.user_timing", "loading"] }),
      stop: () => context.browser()?.stopTracing(),
    };
    const floor_page = await context.newPage();
    await floor_page.goto(new URL("/brand/qalo-loop.svg", page.url()).href);
    await page.bringToFront();
    benches.push({ name: `bin${i + 1}`, exe, program, context, profile, page, floor_page, ids, browser_trace, turns: [] });
  }
  for (let turn = 0; turn < turns; turn++) {
    const order = turn % 2 === 0 ? benches : [...benches].reverse();
    for (const bench of order) {
      bench.turns.push(await one_turn(bench, turn));
      console.error(`[bench] turn ${turn + 1} ${bench.name} done`);
    }
  }
  // The table: one row per step, per binary median / worst, and the step's calls.
  const steps = Object.keys(benches[0].turns[0]);
  console.log(`binaries: ${benches.map((b) => `${b.name} = ${b.exe}`).join("; ")}; ${turns} turns, alternating`);
  for (const step of steps) {
    console.log(`\n${step}`);
    for (const bench of benches) {
      const values = bench.turns.map((t) => t[step].value);
      const unit = bench.turns[0][step].unit ?? " ms";
      const s = stats(values);
      const calls = {};
      for (const t of bench.turns) for (const [cmd, c] of Object.entries(t[step].calls)) (calls[cmd] ??= []).push(c);
      const ipc = Object.entries(calls)
        .map(([cmd, cs]) => `${cmd}×${cs[0].n} ${stats(cs.map((c) => c.ms)).median.toFixed(1)} ms/${stats(cs.map((c) => c.kb)).median.toFixed(0)} kB`)
        .join(", ");
      console.log(`  ${bench.name}: median ${s.median.toFixed(unit ? 1 : 0)}${unit}, worst ${s.worst.toFixed(unit ? 1 : 0)}${unit}, best ${s.best.toFixed(unit ? 1 : 0)}${unit}${ipc ? `  | ipc: ${ipc}` : ""}`);
    }
  }
} finally {
  for (const bench of benches) {
    await bench.context.close().catch(() => {});
    rmSync(bench.profile, { recursive: true, force: true });
    await stop_program(bench.program);
  }
}
