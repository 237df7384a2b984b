import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { join } from "node:path";

// The program's own database, written and read beside it as its stores would.
export function sql(statement) {
  const data = process.env.QALO_E2E_DATA;
  if (!data) throw new Error("QALO_E2E_DATA is not set (tests/e2e/run sets it)");
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(data, "qalo-desktop.db"), statement], { encoding: "utf8" }).trim();
}

export const VIEWS = [
  ["today", "今天", "Today"],
  ["works", "项目", "Projects"],
  ["kol", "专家与洞察", "Experts & insights"],
  ["matters", "事项", "Matters"],
  ["calendar", "日历", "Calendar"],
  ["reports", "回顾", "Review & reports"],
  ["qa", "工作台问答", "Workbench Q&A"],
  ["translation", "AI 翻译", "AI Translation"],
  ["workspace", "工作目录", "Workspace"],
  ["settings", "设置", "Settings"],
];

// A vendor on 127.0.0.1: one directory page and chat answers; it records what it was sent.
// `chat` turns a chat request body into { status, content } (default: 200, "pong"); `listed`
// are the directory's entries.
export async function fake_vendor(chat = () => ({ status: 200, content: "pong" }), listed = [{ id: "fake-chat", protocol: "openai" }]) {
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? null, body });
      res.setHeader("content-type", "application/json");
      if (req.method === "GET" && req.url === "/v1/models") {
        res.end(JSON.stringify({ data: listed, total: listed.length }));
      } else if (req.method === "POST" && req.url === "/v1/chat/completions") {
        const { status, content } = chat(JSON.parse(body));
        res.statusCode = status;
        res.end(JSON.stringify(status === 200
          ? { choices: [{ finish_reason: "stop", message: { content } }] }
          : { error: { message: content } }));
      } else {
        res.statusCode = 404;
        res.end("{}");
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { seen, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// Adds a connection to the vendor, loads its one model and routes the task kind to it.
export async function route_task(page, base, kind, key = "sk-test") {
  await open_view(page, "settings");
  const section = page.getByTestId("settings-providers");
  await section.getByTestId("provider-add").click();
  const dialog = page.getByRole("dialog", { name: "添加连接" });
  await dialog.getByText("端点与认证设置").click();
  await dialog.getByTestId("connection-base-url").fill(`${base}/v1`);
  await dialog.getByTestId("connection-models-endpoint").fill(`${base}/v1/models`);
  await dialog.getByTestId("connection-key").fill(key);
  await dialog.getByTestId("connection-save").click();
  await dialog.waitFor({ state: "detached" });
  const group = section.getByText("DeepSeek · 1 个连接");
  await group.waitFor();
  const refresh = section.locator(".provider-card").first().getByTestId("provider-refresh");
  // The group stays open once a spec has opened it.
  if (!(await refresh.isVisible())) await group.click();
  await refresh.click();
  await page.locator(".toast", { hasText: "远程目录：1 个模型" }).first().waitFor();
  const routing = page.getByTestId(`route-${kind}`);
  await routing.locator("select").selectOption({ label: "DeepSeek · fake-chat · Chat Completions" });
  await routing.getByText("单独指定 · DeepSeek · fake-chat").waitFor();
}

export async function remove_first_connection(page) {
  await open_view(page, "settings");
  const section = page.getByTestId("settings-providers");
  await section.locator(".provider-card").first().getByRole("button", { name: "删除", exact: true }).click();
  await page.getByRole("dialog", { name: "删除连接" }).getByRole("button", { name: "删除连接" }).click();
  await section.getByText("尚未添加连接。选择厂商后即可配置。").waitFor();
}

// A new task made through the plan section's dialog.
export async function add_task(page, title) {
  await open_view(page, "matters");
  await page.getByRole("tab", { name: "待推进" }).click();
  await page.getByRole("button", { name: "新建", exact: true }).click();
  await page.getByRole("dialog").getByPlaceholder("新任务…").fill(title);
  await page.getByRole("dialog").getByRole("button", { name: "新建", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
}

// After a cited record was opened: the task's editor shows it; Escape closes it.
export async function expect_task_editor(page, title) {
  await page.getByTestId("view-matters").waitFor();
  const editor = page.getByRole("dialog").getByPlaceholder("新任务…");
  await editor.waitFor();
  assert.equal(await editor.inputValue(), title);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
}

export async function open_view(page, view) {
  await page.locator(`.sidebar [data-view="${view}"]`).click();
  await page.getByTestId(`view-${view}`).waitFor();
}

export async function title(page) {
  return (await page.getByTestId("view-title").textContent())?.trim();
}

export async function expect_title(page, wanted) {
  await page.waitForFunction(
    (text) => document.querySelector("[data-testid=view-title]")?.textContent?.trim() === text,
    wanted,
    { timeout: 5000 },
  ).catch(async () => assert.equal(await title(page), wanted));
}

export async function root_attribute(page, name) {
  return page.evaluate((attribute) => document.documentElement.getAttribute(attribute), name);
}

// Back to the defaults, so that each spec starts from the same frame.
export async function reset_frame(page) {
  await open_view(page, "today");
  if ((await root_attribute(page, "lang")) !== "zh-CN") await page.getByTestId("toggle-language").click();
  await page.waitForFunction(() => document.documentElement.lang === "zh-CN");
}

// One word longer than any panel is wide.
export const LONG_WORD = "x".repeat(10_000);

// How far each matching element and the page scroll sideways past their own width.
export async function sideways_overflow(page, selector) {
  return page.evaluate((css) => {
    const excess = (el) => el.scrollWidth - el.clientWidth;
    return { page: excess(document.documentElement), elements: [...document.querySelectorAll(css)].map(excess) };
  }, selector);
}

export async function expect_no_sideways_overflow(page, selector, label = selector) {
  const { page: page_excess, elements } = await sideways_overflow(page, selector);
  assert.ok(elements.length > 0, `nothing matches ${selector}`);
  assert.deepEqual({ page: page_excess, elements: elements.filter((e) => e > 0) }, { page: 0, elements: [] }, label);
}

export async function toast(page, text) {
  await page.locator(".toast", { hasText: text }).first().waitFor();
}

// Calls on a socket of its own, as the page's own client makes them; the results in order.
export async function calls(page, list) {
  return page.evaluate(
    (list) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(`${location.origin.replace(/^http/, "ws")}/ipc`);
        const results = new Array(list.length);
        let left = list.length;
        socket.onopen = () => list.forEach(([cmd, args], id) => socket.send(JSON.stringify({ id, cmd, args })));
        socket.onmessage = (event) => {
          const reply = JSON.parse(event.data);
          if (typeof reply.id !== "number") return;
          if ("error" in reply) {
            socket.close();
            reject(new Error(reply.error));
            return;
          }
          results[reply.id] = reply.ok;
          if (--left === 0) {
            socket.close();
            resolve(results);
          }
        };
        socket.onerror = () => reject(new Error("socket failed"));
      }),
    list,
  );
}

// Switches the page to `lang` and waits until it shows in it.
export async function set_language(page, lang) {
  if ((await page.evaluate(() => document.documentElement.lang)) !== lang) await page.getByTestId("toggle-language").click();
  await page.waitForFunction((lang) => document.documentElement.lang === lang, lang);
}
