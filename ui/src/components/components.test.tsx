// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { code_label, known_codes } from "../services/codes";
import { Checkbox } from "./Checkbox";
import { Dialog } from "./Dialog";
import { Field } from "./Field";
import { Select } from "./Select";
import { Tabs } from "./Tabs";
import { TextArea } from "./TextArea";
import { TextInput } from "./TextInput";

afterEach(cleanup);

function Form({ onClose, onSubmit, dismissible = true }: { onClose: () => void; onSubmit: () => void; dismissible?: boolean }) {
  const [title, set_title] = useState("");
  const [notes, set_notes] = useState("");
  return (
    <Dialog open title="新建" onClose={onClose} onSubmit={onSubmit} dismissible={dismissible} footer={<button type="submit">保存</button>}>
      <p>说明文字</p>
      <Field label="标题"><TextInput value={title} onChange={set_title} /></Field>
      <Field label="备注"><TextArea value={notes} onChange={set_notes} /></Field>
    </Dialog>
  );
}

describe("Dialog", () => {
  it("puts the focus on its first field, not on ×", async () => {
    render(<Form onClose={() => {}} onSubmit={() => {}} />);
    await act(async () => {});
    expect(document.activeElement).toBe(screen.getByLabelText("标题"));
  });

  it("gives the focus back to what opened it when it closes", async () => {
    function Opener() {
      const [open, set_open] = useState(false);
      return (
        <>
          <button type="button" onClick={() => set_open(true)}>详情</button>
          <Dialog open={open} title="错误详情" onClose={() => set_open(false)}><p>全文</p></Dialog>
        </>
      );
    }
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "详情" });
    act(() => opener.focus());
    fireEvent.click(opener);
    // The dialog moves the focus in and back out after a timer of its own, not at once.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("dialog")));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it("skips a read-only field for the first one that takes typing", async () => {
    render(
      <Dialog open title="编辑模型" onClose={() => {}}>
        <Field label="模型 ID"><TextInput value="fake-chat" readOnly onChange={() => {}} /></Field>
        <Field label="显示名称"><TextInput value="" onChange={() => {}} /></Field>
      </Dialog>,
    );
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText("显示名称")));
  });

  it("gives the focus back to a button that went busy, and so lost it, before the dialog opened", async () => {
    function Validate() {
      const [busy, set_busy] = useState(false);
      const [open, set_open] = useState(false);
      const check = async () => {
        set_busy(true);
        await Promise.resolve();
        set_open(true);
        set_busy(false);
      };
      return (
        <>
          <button type="button" disabled={busy} onClick={() => void check()}>检查并预览恢复</button>
          <Dialog open={open} title="确认恢复" onClose={() => set_open(false)}><p>将替换</p></Dialog>
        </>
      );
    }
    render(<Validate />);
    const opener = screen.getByRole("button", { name: "检查并预览恢复" });
    act(() => opener.focus());
    // The browser drops the focus of a button once it is disabled; jsdom keeps it, so it goes first.
    act(() => opener.blur());
    fireEvent.click(opener);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("dialog")));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(opener));
  });

  it("falls back to the dialog itself when it has no field", async () => {
    render(<Dialog open title="确认" onClose={() => {}} footer={<button type="button">确认删除</button>}><p>将删除</p></Dialog>);
    await act(async () => {});
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
  });

  it("cancels on Esc unless its work is running", async () => {
    const cases: [boolean, number][] = [[true, 1], [false, 0]];
    for (const [dismissible, closes] of cases) {
      const onClose = vi.fn();
      render(<Form onClose={onClose} onSubmit={() => {}} dismissible={dismissible} />);
      await act(async () => {});
      fireEvent.keyDown(document.activeElement!, { key: "Escape" });
      expect(onClose, `dismissible ${dismissible}`).toHaveBeenCalledTimes(closes);
      cleanup();
    }
  });

  it("is one form, so Enter in a field and the submit button both submit", async () => {
    const onSubmit = vi.fn();
    render(<Form onClose={() => {}} onSubmit={onSubmit} />);
    await act(async () => {});
    fireEvent.change(screen.getByLabelText("标题"), { target: { value: "周会" } });
    // jsdom does not turn Enter into a submission; the form's submit event is what Enter fires.
    fireEvent.submit(screen.getByLabelText("标题").closest("form")!);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(screen.getByLabelText("备注").closest("form")).toBe(screen.getByLabelText("标题").closest("form"));
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(onSubmit).toHaveBeenCalledTimes(2);
  });
});

describe("Field", () => {
  it("labels its control and describes it by its error", () => {
    render(<Field label="姓名" error="此项为必填项"><TextInput value="" onChange={() => {}} /></Field>);
    const input = screen.getByLabelText("姓名");
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(input.getAttribute("aria-describedby")!)?.textContent).toBe("此项为必填项");
  });
});

describe("Select", () => {
  const options = [
    { value: "", label: "跟随全局默认" },
    { value: "3", label: "DeepSeek · chat" },
    { value: "4", label: "旧模型 · 不可用", disabled: true },
  ];

  it("shows labels, reports the chosen value and keeps disabled options out of reach", () => {
    const onChange = vi.fn();
    render(<Field label="问答模型"><Select value="" options={options} onChange={onChange} /></Field>);
    const select = screen.getByLabelText("问答模型") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(options.map((o) => o.label));
    expect(select.options[2]!.disabled).toBe(true);
    fireEvent.change(select, { target: { value: "3" } });
    expect(onChange).toHaveBeenCalledWith("3");
  });

  it("is the platform's own list box, so the keyboard works as everywhere", () => {
    render(<Select aria-label="范围" value="3" options={options} onChange={() => {}} />);
    const select = screen.getByRole("combobox", { name: "范围" });
    expect(select.tagName).toBe("SELECT");
    expect((select as HTMLSelectElement).value).toBe("3");
  });
});

describe("Tabs", () => {
  function Harness() {
    const [tab, set_tab] = useState<"record" | "materials" | "drafts">("record");
    return (
      <Tabs
        label="专家"
        value={tab}
        onChange={set_tab}
        items={[
          { value: "record", label: "记交流" },
          { value: "materials", label: "资料" },
          { value: "drafts", label: "整理草稿" },
        ]}
      >
        <p>panel {tab}</p>
      </Tabs>
    );
  }

  // The focus moves on the next turn of the event loop.
  const press = async (key: string) => {
    fireEvent.keyDown(document.activeElement!, { key });
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  };

  it("moves with the arrow keys and wraps around", async () => {
    render(<Harness />);
    act(() => screen.getByRole("tab", { name: "记交流" }).focus());
    await press("ArrowRight");
    expect(screen.getByRole("tab", { name: "资料" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("panel materials")).toBeTruthy();
    await press("ArrowLeft");
    await press("ArrowLeft");
    expect(screen.getByRole("tab", { name: "整理草稿" }).getAttribute("aria-selected")).toBe("true");
  });
});

describe("Checkbox", () => {
  it("toggles by its label", () => {
    const onChange = vi.fn();
    render(<Checkbox checked={false} onChange={onChange} label="归档此专家（保留历史）" />);
    fireEvent.click(screen.getByText("归档此专家（保留历史）"));
    expect(onChange).toHaveBeenCalledWith(true);
    expect(screen.getByRole("checkbox", { name: "归档此专家（保留历史）" })).toBeTruthy();
  });
});

describe("code labels", () => {
  it("give every known code a catalogue text in both languages, never the code itself", () => {
    for (const { kind, code } of known_codes()) {
      for (const lang of ["zh-CN", "en-US"]) {
        const text = code_label(kind, code, lang);
        expect(text, `${kind} ${code} ${lang}`).not.toBe(code);
        expect(text, `${kind} ${code} ${lang}`).not.toMatch(/^[a-z]+(\.[a-zA-Z_-]+)+$/);
        if (lang === "en-US") expect(text, `${kind} ${code}`).not.toMatch(/[\u4e00-\u9fff]/);
      }
    }
  });

  const cases: [Parameters<typeof code_label>[0], unknown, string, string][] = [
    ["direction", "en-to-zh", "zh-CN", "英译中"],
    ["job_kind", "organize_inbox_item", "en-US", "Organize observation"],
    ["trigger", "daily", "zh-CN", "每日"],
    ["proposal_action", "create", "en-US", "Create"],
    ["status", "someday", "zh-CN", "状态未识别"],
    ["source_kind", "resume_point", "zh-CN", "推进记录"],
    ["source_kind", "unheard_of", "en-US", "Record"],
    ["storage_category", null, "zh-CN", "其他缓存"],
  ];
  it.each(cases)("%s %j in %s", (kind, code, lang, expected) => {
    expect(code_label(kind, code, lang)).toBe(expected);
  });
});
