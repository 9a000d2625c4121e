import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { App } from "../../src/App";
import { SETTINGS, answering, entry, settle } from "./bridge";

const pips = () => [...document.querySelectorAll(".step-pip")].map((p) => p.className);
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const saves = (bridge: ReturnType<typeof answering>) =>
  bridge.calls.filter((c) => c.command === "save_settings").map((c) => c.args.settings);

async function start(history = [] as ReturnType<typeof entry>[], status: unknown = { kind: "idle" }, hotkeyError: string | null = null) {
  const bridge = answering({ settings: { onboarded: false }, history });
  bridge.handlers.get_status = () => ({ status, hotkey_error: hotkeyError });
  const view = render(<App />);
  await settle();
  return { bridge, view };
}

describe("Onboarding", () => {
  it("walks through three steps and finishes into the overview", async () => {
    const { bridge } = await start();
    expect(heading()).toBe("Steg 1 av 3: Velkommen til Murla");
    expect(screen.getByText("Hold én tast, murla, slipp. Teksten havner der markøren står.")).toBeTruthy();
    expect(pips()).toEqual(["step-pip done", "step-pip", "step-pip"]);
    expect(document.querySelector(".steps")!.getAttribute("aria-hidden")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    expect(heading()).toBe("Steg 2 av 3: Tillatelser");
    // The new step's heading takes the focus, so a screen reader reads where the user now is.
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
    expect(screen.getByRole("button", { name: "Åpne innstillinger" })).toBeTruthy();
    expect(pips()).toEqual(["step-pip done", "step-pip done", "step-pip"]);
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    expect(heading()).toBe("Steg 3 av 3: Prøv en diktering");
    expect(document.querySelector(".try-box")!.textContent).toBe("Hold Høyre Ctrl og si noe.");
    expect(screen.queryByText("Det funket.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Ferdig" }));
    await settle();
    expect(saves(bridge)).toEqual([{ ...SETTINGS, onboarded: true }]);
    expect(document.querySelector(".content-header h1")!.textContent).toBe("Oversikt");
  });

  it('ends at once on "Hopp over" at step 0', async () => {
    const { bridge } = await start();
    fireEvent.click(screen.getByRole("button", { name: "Hopp over" }));
    expect(document.querySelector(".onboarding")).toBeNull();
    expect(document.querySelector(".sidebar")).toBeTruthy();
    await settle();
    expect(saves(bridge)).toEqual([{ ...SETTINGS, onboarded: true }]);
  });

  it("saves a hotkey change on step 0 at once, still not onboarded", async () => {
    const { bridge } = await start();
    fireEvent.change(screen.getByRole("combobox", { name: "Hold inne" }), { target: { value: "right_alt" } });
    await settle();
    expect(saves(bridge)).toEqual([{ ...SETTINGS, hotkey: "right_alt", onboarded: false }]);
    expect(heading()).toBe("Steg 1 av 3: Velkommen til Murla");
  });

  it("shows Det funket. at once when the history already holds entries", async () => {
    await start([entry()]);
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    const ok = screen.getByText("Det funket.");
    expect(ok.className).toBe("ok");
  });

  it("shows Det funket. after the first dictation on step 2", async () => {
    const { bridge } = await start();
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    const live = screen.getByRole("status");
    expect(live.textContent).toBe("");
    bridge.handlers.get_history = () => [entry()];
    await act(() => bridge.emit("history", null));
    await settle();
    expect(live.textContent).toBe("Det funket.");
  });

  it("shows the main layout even when saving fails, and starts afresh at step 0 after a reload", async () => {
    const { bridge, view } = await start();
    bridge.handlers.save_settings = () => {
      throw "Read-only file system (os error 30)";
    };
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    view.unmount();
    render(<App />);
    await settle();
    expect(heading()).toBe("Steg 1 av 3: Velkommen til Murla");
    fireEvent.click(screen.getByRole("button", { name: "Hopp over" }));
    await settle();
    expect(document.querySelector(".sidebar")).toBeTruthy();
  });

  const tryBox = () => document.querySelector(".try-box")!;
  const failed = "Kunne ikke laste ned modellen. error sending request for url: operation timed out";

  it.each([
    ["loading", { kind: "loading" }, null, "Laster talemodell", false],
    ["downloading", { kind: "downloading", progress: 0.42, file: "ggml-large.bin" }, null, "Laster ned talemodell, 42\u00a0%", false],
    ["error", { kind: "error", message: failed }, null, failed, true],
    ["paused", { kind: "paused" }, null, "Pause", false],
    ["idle without a keyboard hook", { kind: "idle" }, "Tastaturet kunne ikke overvåkes.", "Tastaturet kunne ikke overvåkes.", false],
  ])("says on step 2 that dictation is not ready while %s", async (_, status, hotkeyError, line, retry) => {
    const { bridge } = await start([entry()], status, hotkeyError);
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    expect(tryBox().querySelector("p")!.textContent).toBe("Diktering er ikke klar ennå.");
    expect(tryBox().querySelector(".try-status")!.textContent).toBe(line);
    expect(tryBox().textContent).not.toContain("si noe");
    expect(screen.queryByText("Det funket.")).toBeNull();
    const again = screen.queryByRole("button", { name: "Prøv igjen" });
    expect(!!again).toBe(retry);
    if (again) {
      fireEvent.click(again);
      expect(bridge.count("retry_setup")).toBe(1);
    }
  });

  it("turns into the instruction once the status is idle, and keeps it during a dictation", async () => {
    const { bridge } = await start([], { kind: "loading" });
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    fireEvent.click(screen.getByRole("button", { name: "Neste" }));
    expect(tryBox().textContent).toContain("Diktering er ikke klar ennå.");
    bridge.handlers.get_status = () => ({ status: { kind: "idle" }, hotkey_error: null });
    await act(() => bridge.emit("status", { kind: "idle" }));
    await settle();
    expect(tryBox().textContent).toBe("Hold Høyre Ctrl og si noe.");
    for (const kind of ["recording", "transcribing", "formatting", "pasting"]) {
      bridge.handlers.get_status = () => ({ status: { kind }, hotkey_error: null });
      await act(() => bridge.emit("status", { kind }));
      await settle();
      expect(tryBox().textContent).toBe("Hold Høyre Ctrl og si noe.");
    }
  });
});
