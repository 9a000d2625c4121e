import { act, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { OverlayPill, barHeight, pillMode } from "../../src/OverlayPill";
import { FakeBridge, useFakeClock } from "./bridge";

describe("pillMode", () => {
  it.each([
    ["recording", "recording"],
    ["transcribing", "working"],
    ["formatting", "working"],
    ["pasting", "done"],
    ["error", "error"],
    ["idle", "hidden"],
    ["paused", "hidden"],
    ["loading", "hidden"],
    ["downloading", "hidden"],
    ["whatever", "hidden"],
  ])("%s → %s", (kind, mode) => {
    expect(pillMode(kind)).toBe(mode);
  });
});

describe("barHeight", () => {
  it.each([
    [0, 15],
    [null, 15],
    [-1, 15],
    [0.003, 15],
    [10 ** (-50 / 20), 15],
    [0.01, 15 + 85 / 3],
    [10 ** (-35 / 20), 57.5],
    [0.1, 100],
    [1, 100],
    [3, 100],
  ])("level %s gives %s percent", (level, height) => {
    expect(barHeight(level)).toBeCloseTo(height, 9);
  });
});

function pill() {
  return screen.getByRole("status");
}
function bars() {
  return [...document.querySelectorAll<HTMLElement>(".wave-bar")].map((b) => b.style.height);
}

async function send(bridge: FakeBridge, event: string, payload: unknown) {
  await act(() => bridge.emit(event, payload));
}

describe("OverlayPill", () => {
  it("is hidden before the first status event", () => {
    new FakeBridge("overlay").install();
    render(<OverlayPill />);
    expect(pill().className).toBe("pill pill-hidden");
    expect(pill().getAttribute("aria-label")).toBe("Klar");
    expect(bars()).toEqual(Array(6).fill("15%"));
  });

  it("draws the hidden form first and the visible form one frame later", async () => {
    useFakeClock();
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", { kind: "recording" });
    expect(pill().className).toBe("pill pill-recording pill-hidden");
    await act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(pill().className).toBe("pill pill-recording");
    expect(pill().getAttribute("aria-label")).toBe("Lytter");
  });

  it("morphs between visible modes without hiding, and hides at once on idle", async () => {
    useFakeClock();
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", { kind: "recording" });
    await act(() => {
      vi.advanceTimersToNextFrame();
    });
    await send(bridge, "status", { kind: "transcribing" });
    expect(pill().className).toBe("pill pill-working");
    await send(bridge, "status", { kind: "formatting" });
    expect(pill().className).toBe("pill pill-working");
    await send(bridge, "status", { kind: "pasting" });
    expect(pill().className).toBe("pill pill-done");
    expect(document.querySelector(".check path")!.getAttribute("d")).toBe("M2.5 6.5l2.5 2.5 4.5-5");
    await send(bridge, "status", { kind: "idle" });
    expect(pill().className).toBe("pill pill-hidden");
  });

  it("a frame still pending from an earlier change does not show a pill that went hidden", async () => {
    useFakeClock();
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", { kind: "recording" });
    await send(bridge, "status", { kind: "idle" });
    await act(() => {
      vi.advanceTimersToNextFrame();
    });
    expect(pill().className).toBe("pill pill-hidden");
  });

  it("shows a cross on an error", async () => {
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", { kind: "error", message: "Fant ingen mikrofon." });
    expect(pill().className).toContain("pill-error");
    expect(pill().getAttribute("aria-label")).toBe("Fant ingen mikrofon.");
    expect(document.querySelector(".check path")!.getAttribute("d")).toBe("M3 3l6 6M9 3l-6 6");
  });

  it.each([
    ["error", { kind: "error", message: "Fant ingen mikrofon." }, "M3 3l6 6M9 3l-6 6"],
    ["pasting", { kind: "pasting" }, "M2.5 6.5l2.5 2.5 4.5-5"],
  ])("keeps the mark of %s while the pill fades out", async (_, status, mark) => {
    useFakeClock();
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", status);
    await act(() => {
      vi.advanceTimersToNextFrame();
    });
    await send(bridge, "status", { kind: "idle" });
    expect(pill().className).toBe("pill pill-hidden");
    expect(document.querySelector(".check path")!.getAttribute("d")).toBe(mark);
  });

  it("carries the status as text, so a change is announced", async () => {
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", { kind: "recording" });
    expect(pill().textContent).toBe("Lytter");
    await send(bridge, "status", { kind: "transcribing" });
    expect(pill().textContent).toBe("Transkriberer");
  });

  it("keeps the last six levels, oldest first, and empties them on every status event", async () => {
    const bridge = new FakeBridge("overlay").install();
    render(<OverlayPill />);
    await act(async () => {});
    await send(bridge, "status", { kind: "recording" });
    for (const level of [0.1, 0.01, null, 1, 0.1, 0.01, 0.1]) await send(bridge, "level", level);
    const mid = `${15 + 85 / 3}%`;
    expect(bars()).toEqual([mid, "15%", "100%", "100%", mid, "100%"]);
    await send(bridge, "status", { kind: "recording" });
    expect(bars()).toEqual(Array(6).fill("15%"));
  });

  it("ends its subscriptions when it goes, also those the bridge confirms only afterwards", async () => {
    const bridge = new FakeBridge("overlay").install();
    const view = render(<OverlayPill />);
    await act(async () => {});
    expect(bridge.listenerCount("status")).toBe(1);
    expect(bridge.listenerCount("level")).toBe(1);
    view.unmount();
    await act(async () => {});
    expect(bridge.listenerCount("status")).toBe(0);
    expect(bridge.listenerCount("level")).toBe(0);
    expect(bridge.calls).toEqual([]);
  });
});
