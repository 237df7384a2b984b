// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { reused_run_notice } from "../../services/analysis_notice";
import { set_own_notice } from "../../services/jobs";
import { toast, toast_text } from "../../services/toast";
import { fake_backend } from "../../services/test_backend";
import { WorkspaceView } from "./WorkspaceView";

afterEach(cleanup);
// As the page sets it up.
set_own_notice(reused_run_notice);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));
const FILES = 2800;
const ROOT = "/data/资料";
const entries = Array.from({ length: FILES }, (_, i) => ({
  name: `f${String(i).padStart(4, "0")}.txt`, path: `${ROOT}/f${String(i).padStart(4, "0")}.txt`, is_dir: false, modified: 1_700_000_000, size: 100,
}));
const documents = entries.map((entry, i) => ({ id: i + 1, relative_path: entry.name, extract_status: "ready", error_message: null }));

// A linked folder of 2,800 files whose index runs until `state.indexed` says it is done.
function folder(state: { indexed: boolean; run_status?: string }, listed = FILES) {
  return fake_backend((cmd, args) => {
    switch (cmd) {
      case "get_project_directories": return [{ id: 1, name: "资料", root_path: ROOT, projects: [] }];
      case "list_dir": return entries.slice(0, listed);
      case "workspace_sync_status": return { watching: false, baseline_count: FILES, last_scan: 1_700_000_000 };
      case "workspace_document_status":
        return state.indexed
          ? { indexing: false, index_progress: null, total: FILES, ready: FILES - 10, unsupported: 10 }
          : { indexing: true, index_progress: { done: 400, total: FILES }, total: 400, ready: 400 };
      case "list_workspace_documents": {
        const offset = Number(args.offset);
        return documents.slice(offset, offset + Number(args.limit));
      }
      case "reindex_workspace_documents": state.indexed = true; return {};
      case "start_ai_job": return { id: 5, command: "start_workspace_work_draft", args, status: "completed", result: 7, error: null, created_at: 1 };
      case "list_analysis_runs": return [{ id: 7, status: state.run_status, summary: "秘书正在等待您处理已有建议或推进事项；本次未调用模型。" }];
      default: return null;
    }
  });
}

describe("the Workspace with a big folder", () => {
  it("puts a page of the folder and of its documents into the page, and reads only those", async () => {
    const calls = folder({ indexed: true });
    render(<WorkspaceView destination={{ view: "workspace" }} />);
    await settle();
    expect(screen.getAllByTestId("workspace-entry")).toHaveLength(100);
    expect(screen.getAllByTestId("workspace-document")).toHaveLength(8);
    const pages = () => calls.filter((c) => c.cmd === "list_workspace_documents").map((c) => [c.args.offset, c.args.limit]);
    expect(pages()).toEqual([[0, 8]]);

    fireEvent.click(screen.getByText("查看其余 2792 份资料"));
    await settle();
    expect(pages().at(-1)).toEqual([8, 50]);
    expect(screen.getAllByTestId("workspace-document")).toHaveLength(58);
    expect(screen.getByTestId("workspace-more-documents").textContent).toContain("f0008.txt");

    const pagers = screen.getAllByRole("navigation", { name: "列表分页" });
    fireEvent.click(pagers.at(-1)!.querySelector("button:last-of-type")!);
    await settle();
    expect(pages().at(-1)).toEqual([58, 50]);
    expect(screen.getByTestId("workspace-more-documents").textContent).toContain("f0058.txt");
  });

  it("says at its head that the index runs, with its count, and then that it is done", async () => {
    folder({ indexed: false }, 3);
    render(<WorkspaceView destination={{ view: "workspace" }} />);
    await settle();
    expect(screen.getByTestId("workspace-index-notice").textContent).toBe("正在建立文档索引：已处理 400/2800 个文件");
    fireEvent.click(screen.getByRole("button", { name: "重新索引" }));
    await settle();
    await settle();
    expect(screen.getByTestId("workspace-index-notice").textContent).toBe("文档索引已完成：可读取 2790 个 · 跳过/异常 10 个");
  });

  it.each([
    ["a run that called no model keeps the run's own word", "reused", "秘书正在等待您处理已有建议或推进事项；本次未调用模型。"],
    ["a run that reached the model points to its draft", "completed", "目录已分析完毕，请到“秘书准备的建议”核对项目草稿后确认写入"],
  ])("after a work draft, %s", async (_case, run_status, shown) => {
    folder({ indexed: true, run_status }, 3);
    render(<WorkspaceView destination={{ view: "workspace" }} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "分析目录并生成工作草稿" }));
    for (let i = 0; i < 4; i++) await settle();
    const last = toast.get();
    expect(last && toast_text(last.message)).toBe(shown);
  });
});
