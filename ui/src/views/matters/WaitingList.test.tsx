// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { field_value, parse_field } from "../../services/local_time";
import { fake_backend } from "../../services/test_backend";
import { WaitingList } from "./WaitingList";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

describe("a new waiting item", () => {
  it("is created with the start time its editor shows, and counts its days from it", async () => {
    const stored: Record<string, unknown>[] = [];
    const calls = fake_backend((cmd, args) => {
      if (cmd === "list_waiting") return [...stored];
      if (cmd === "create_waiting") {
        const item = {
          id: 1, work_id: null, title: args.title, waiting_for: args.waitingFor, started_at: args.startedAt, follow_up_at: null,
          status: "open", notes: null, created_at: 10, updated_at: 10, resolved_at: null,
        };
        stored.push(item);
        return item;
      }
      return [];
    });
    render(<WaitingList />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "新建" }));
    const dialog = screen.getByRole("dialog");
    const start = dialog.querySelector<HTMLInputElement>('input[type="datetime-local"]')!;
    expect(parse_field(start.value)).not.toBeNull();

    const three_days_ago = field_value(Math.floor(Date.now() / 1000) - 3 * 86400 - 60);
    fireEvent.change(within(dialog).getByPlaceholderText("在等待什么…"), { target: { value: "等伦理批件" } });
    fireEvent.change(start, { target: { value: three_days_ago } });
    fireEvent.click(within(dialog).getByRole("button", { name: "新建" }));
    await settle();

    const create = calls.find((c) => c.cmd === "create_waiting");
    expect(create?.args).toMatchObject({ title: "等伦理批件", startedAt: parse_field(three_days_ago) });
    expect(await screen.findByText("已等 3 天")).toBeTruthy();
  });
});
