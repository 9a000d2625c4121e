import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { App } from "../../src/App";
import { SETTINGS, answering, entry, settle } from "./bridge";

const pips = () => [...document.querySelectorAll(".step-pip")].map((p) => p.className);
const heading = () => screen.getByRole("heading", { level: 1 }).textContent;
const saves = (bridge: ReturnType<typeof answering>) =>
  bridge.calls.filter((c) => c.command === "save_settings").map((c) => c.args.settings);

async function start(history = [] as ReturnType<typeof entry>[]) {
  const bridge = answering({ settings: { onboarded: false }, history });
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
});
