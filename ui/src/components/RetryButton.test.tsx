// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RetryButton } from "./RetryButton";

afterEach(cleanup);

const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

describe("the retry button", () => {
  it("starts its retry with or without someone to tell", async () => {
    const attempt = vi.fn(async () => 12);
    const told = vi.fn();
    render(<><RetryButton attempt={attempt} testId="alone" /><RetryButton attempt={attempt} onDone={told} testId="told" /></>);
    fireEvent.click(screen.getByTestId("alone"));
    fireEvent.click(screen.getByTestId("told"));
    await settle();
    expect(attempt).toHaveBeenCalledTimes(2);
    expect(told).toHaveBeenCalledWith(12);
  });

  it("shows a refusal beside itself and clears it on the next try", async () => {
    const attempt = vi.fn().mockRejectedValueOnce("此分析仍在进行或已有结果，请先查看已有建议").mockResolvedValueOnce(1);
    render(<RetryButton attempt={attempt} />);
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("此分析仍在进行或已有结果，请先查看已有建议");
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
