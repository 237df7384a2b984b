// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { translate } from "../../services/i18n";
import { fake_backend } from "../../services/test_backend";
import { WorkDeleteDialog, type WorkToDelete } from "./WorkDeleteDialog";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

async function confirm_with(name: string) {
  fireEvent.change(screen.getByRole("textbox"), { target: { value: name } });
  fireEvent.click(screen.getByRole("button", { name: translate("common.deletePermanently") }));
  await settle();
}

describe("deleting a work", () => {
  it("deletes the work shown, at the revision shown, once its title is typed", async () => {
    const calls = fake_backend(() => null);
    let deleted = 0;
    render(<WorkDeleteDialog target={{ id: 7, title: "随访研究", revision: 3 }} onClose={() => {}} onDeleted={() => deleted++} />);
    await confirm_with("随访研究 ");
    expect(calls).toEqual([{ cmd: "delete_work", args: { id: 7, confirmationName: "随访研究", expectedRevision: 3 } }]);
    expect(deleted).toBe(1);
  });

  it("keeps a refusal in the dialog for that work only", async () => {
    fake_backend(() => {
      throw "项目已被修改，请刷新后再删除";
    });
    const first: WorkToDelete = { id: 7, title: "随访研究", revision: 3 };
    let deleted = 0;
    const view = render(<WorkDeleteDialog target={first} onClose={() => {}} onDeleted={() => deleted++} />);
    await confirm_with("随访研究");
    expect(screen.getByText("项目已被修改，请刷新后再删除")).toBeTruthy();
    view.rerender(<WorkDeleteDialog target={{ ...first }} onClose={() => {}} onDeleted={() => deleted++} />);
    expect(screen.queryByText("项目已被修改，请刷新后再删除")).toBeNull();
    expect(deleted).toBe(0);
  });
});
