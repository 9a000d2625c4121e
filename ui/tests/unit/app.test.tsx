import { act, fireEvent, render, screen } from "@testing-library/preact";
import { options } from "preact";
import { describe, expect, it } from "vitest";
import { App } from "../../src/App";
import { FakeBridge, PLATFORM, SETTINGS, advance, answering, entry, settle, useFakeClock } from "./bridge";

const startupText = () => document.querySelector(".startup")?.textContent ?? null;
const headerText = () => document.querySelector(".status-pill")!.textContent;
const headerDot = () => document.querySelector(".status-pill .status-dot")!.className;

async function renderApp() {
  const view = render(<App />);
  await settle();
  return view;
}

describe("App start-up", () => {
  it("gives up after the deadline when the program never answers", async () => {
    useFakeClock();
    const bridge = new FakeBridge().install();
    await renderApp();
    expect(startupText()).toBe("Starter Murla…");
    expect(bridge.count("get_settings")).toBe(1);
    // Attempts start at 0, 4250, 8500 and 12750 ms; the one failing at 16750 is past the deadline.
    await advance(4_000);
    expect(bridge.count("get_settings")).toBe(1);
    await advance(250);
    expect(bridge.count("get_settings")).toBe(2);
    await advance(12_499);
    expect(bridge.count("get_settings")).toBe(4);
    expect(startupText()).toBe("Starter Murla…");
    await advance(1);
    expect(screen.getByText("Murla svarer ikke.")).toBeTruthy();
    expect(
      screen.getByText(
        "Innstillingene kunne ikke hentes fra appen. Start Murla på nytt, eller last vinduet på nytt.",
      ),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "Last på nytt" })).toBeTruthy();
    expect(document.querySelector(".hint.faint")!.textContent).toBe("Error: tidsavbrudd");
    await advance(60_000);
    expect(bridge.count("get_settings")).toBe(4);
  });

  it("starts all six loads of an attempt at once", async () => {
    const bridge = new FakeBridge().install();
    await renderApp();
    expect(bridge.calls.map((c) => c.command).sort()).toEqual(
      ["get_history", "get_permissions", "get_platform", "get_settings", "get_stats", "get_status"].sort(),
    );
  });

  it("shows the pages while a failing history load keeps the loop retrying until the deadline", async () => {
    useFakeClock();
    const bridge = answering();
    bridge.handlers.get_history = () => {
      throw "history lock poisoned";
    };
    await renderApp();
    expect(document.querySelector(".app")).toBeTruthy();
    expect(bridge.count("get_history")).toBe(1);
    await advance(250);
    expect(bridge.count("get_history")).toBe(2);
    await advance(15_000);
    const attempts = bridge.count("get_history");
    expect(attempts).toBeGreaterThan(50);
    await advance(5_000);
    expect(bridge.count("get_history")).toBe(attempts);
    // The stored load error does not hide pages that are already there.
    expect(document.querySelector(".app")).toBeTruthy();
    expect(startupText()).toBeNull();
  });

  it("shows the program's own error text after the deadline", async () => {
    useFakeClock();
    const bridge = new FakeBridge().install();
    bridge.handlers.get_platform = () => {
      throw "state not managed for get_platform";
    };
    await renderApp();
    await advance(15_250);
    expect(screen.getByText("Murla svarer ikke.")).toBeTruthy();
    expect(document.querySelector(".hint.faint")!.textContent).toBe("state not managed for get_platform");
  });

  it("lets a late answer bring a failed start-up to the pages", async () => {
    useFakeClock();
    const bridge = new FakeBridge().install();
    const pending: ((v: unknown) => void)[] = [];
    bridge.handlers.get_platform = () => new Promise((r) => pending.push(r));
    bridge.handlers.get_settings = () => new Promise((r) => pending.push(() => r(SETTINGS)));
    await renderApp();
    await advance(17_000);
    expect(screen.getByText("Murla svarer ikke.")).toBeTruthy();
    await act(async () => {
      pending[0](PLATFORM);
      pending[1](undefined);
    });
    await settle();
    expect(document.querySelector(".app")).toBeTruthy();
  });

  it("shows only the onboarding to a new user", async () => {
    answering({ settings: { onboarded: false } });
    await renderApp();
    expect(document.querySelector(".onboarding")).toBeTruthy();
    expect(document.querySelector(".sidebar")).toBeNull();
    expect(document.querySelector(".content-header")).toBeNull();
  });
});

describe("App layout", () => {
  it("lists the five pages with the overview first and a gap after it", async () => {
    answering();
    await renderApp();
    const nav = screen.getByRole("navigation", { name: "Sider" });
    const items = [...nav.querySelectorAll(".nav-item")];
    expect(items.map((b) => b.textContent)).toEqual(["Oversikt", "Innstillinger", "Ordliste", "Historikk", "Tillatelser"]);
    expect(items[0].className).toBe("nav-item active");
    expect(items[0].getAttribute("aria-current")).toBe("page");
    expect(items[0].nextElementSibling!.className).toBe("nav-gap");
    const footer = nav.querySelector(".sidebar-footer")!;
    expect(footer.textContent).toBe("Murla 0.3.2");
    expect(footer.getAttribute("title")).toBe("Windows · Vulkan");
    expect(document.querySelector(".content-header h1")!.textContent).toBe("Oversikt");
  });

  it("switches page on a click and on a navigate event with a page id", async () => {
    const bridge = answering();
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Historikk" }));
    expect(document.querySelector(".content-header h1")!.textContent).toBe("Historikk");
    await act(() => bridge.emit("navigate", "general"));
    expect(document.querySelector(".content-header h1")!.textContent).toBe("Innstillinger");
    for (const bad of ["settings", "", null, 3, "constructor"]) {
      await act(() => bridge.emit("navigate", bad));
      expect(document.querySelector(".content-header h1")!.textContent).toBe("Innstillinger");
    }
  });

  it("shows the update card on the settings page when the tray's update item asks for it", async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.textContent ?? "");
    };
    try {
      const bridge = answering();
      await renderApp();
      for (const from of ["Oversikt", "Innstillinger"]) {
        fireEvent.click(screen.getByRole("button", { name: from }));
        scrolled.length = 0;
        await act(() => bridge.emit("navigate", "update"));
        await settle();
        expect(document.querySelector(".content-header h1")!.textContent).toBe("Innstillinger");
        expect(scrolled.length).toBeGreaterThan(0);
        expect(new Set(scrolled)).toEqual(new Set(["Oppdatering"]));
      }
      // The sidebar opens the page at its top.
      const before = scrolled.length;
      fireEvent.click(screen.getByRole("button", { name: "Oversikt" }));
      fireEvent.click(screen.getByRole("button", { name: "Innstillinger" }));
      await settle();
      expect(scrolled.length).toBe(before);
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    }
  });

  it("shows the status and refreshes it after a status event", async () => {
    const bridge = answering();
    await renderApp();
    expect(headerText()).toBe("Klar");
    bridge.handlers.get_status = () => ({ status: { kind: "recording" }, hotkey_error: null });
    const before = bridge.count("get_status");
    await act(() => bridge.emit("status", { kind: "downloading", progress: 0.25, file: "ggml-large-v3.bin" }));
    expect(headerText()).toBe("Laster ned talemodell, 25\u00a0%");
    expect(headerDot()).toBe("status-dot status-downloading");
    await settle();
    expect(bridge.count("get_status")).toBe(before + 1);
    expect(headerText()).toBe("Lytter");
  });

  it("shows the hotkey error instead of the status text but keeps the dot's colour", async () => {
    const bridge = answering();
    bridge.handlers.get_status = () => ({ status: { kind: "idle" }, hotkey_error: "Kunne ikke starte hurtigtasten." });
    await renderApp();
    expect(headerText()).toBe("Kunne ikke starte hurtigtasten.");
    expect(headerDot()).toBe("status-dot status-idle");
    // The overview says it too, and offers no pause while nothing can start.
    expect(document.querySelector(".status-text strong")!.textContent).toBe("Kunne ikke starte hurtigtasten.");
    expect((screen.getByRole("switch", { name: "Pause lytting" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("announces status changes, holding back while a download counts up", async () => {
    const bridge = answering();
    await renderApp();
    const live = screen.getByRole("status");
    expect(live.closest(".status-pill")).toBeTruthy();
    expect(live.textContent).toBe("Klar");
    expect(live.getAttribute("aria-busy")).toBe("false");
    const downloading = { kind: "downloading", progress: 0.25, file: "ggml-large-v3.bin" };
    bridge.handlers.get_status = () => ({ status: downloading, hotkey_error: null });
    await act(() => bridge.emit("status", downloading));
    expect(live.textContent).toBe("Laster ned talemodell, 25\u00a0%");
    expect(live.getAttribute("aria-busy")).toBe("true");
  });

  it('offers "Prøv igjen" only while the status is an error', async () => {
    const bridge = answering();
    await renderApp();
    expect(screen.queryByRole("button", { name: "Prøv igjen" })).toBeNull();
    bridge.handlers.get_status = () => ({
      status: { kind: "error", message: "Kunne ikke laste ned modellen. timeout" },
      hotkey_error: null,
    });
    await act(() => bridge.emit("status", { kind: "error", message: "Kunne ikke laste ned modellen. timeout" }));
    await settle();
    expect(headerText()).toBe("Kunne ikke laste ned modellen. timeoutPrøv igjen");
    fireEvent.click(screen.getByRole("button", { name: "Prøv igjen" }));
    expect(bridge.count("retry_setup")).toBe(1);
    bridge.handlers.get_status = () => ({ status: { kind: "loading" }, hotkey_error: null });
    await act(() => bridge.emit("status", { kind: "loading" }));
    await settle();
    expect(screen.queryByRole("button", { name: "Prøv igjen" })).toBeNull();
  });

  it("reloads history and statistics on their events and stores permissions from theirs", async () => {
    const bridge = answering();
    await renderApp();
    const h = bridge.count("get_history");
    const s = bridge.count("get_stats");
    await act(() => bridge.emit("history", null));
    await act(() => bridge.emit("stats", null));
    expect(bridge.count("get_history")).toBe(h + 1);
    expect(bridge.count("get_stats")).toBe(s + 1);
  });

  it("polls permissions and status every two seconds and keeps the last values when a poll fails", async () => {
    useFakeClock();
    const bridge = answering();
    await renderApp();
    const p = bridge.count("get_permissions");
    const st = bridge.count("get_status");
    await advance(1_999);
    expect(bridge.count("get_permissions")).toBe(p);
    await advance(1);
    expect(bridge.count("get_permissions")).toBe(p + 1);
    expect(bridge.count("get_status")).toBe(st + 1);
    bridge.handlers.get_status = () => {
      throw "gone";
    };
    await advance(4_000);
    expect(bridge.count("get_status")).toBe(st + 3);
    expect(headerText()).toBe("Klar");
  });

  it("polls only while the page is shown, and refreshes at once when it is shown again", async () => {
    useFakeClock();
    const bridge = answering();
    await renderApp();
    const shown = (visible: boolean) =>
      act(() => {
        Object.defineProperty(document, "visibilityState", { value: visible ? "visible" : "hidden", configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
    try {
      await shown(false);
      const p = bridge.count("get_permissions");
      const st = bridge.count("get_status");
      await advance(60_000);
      expect(bridge.count("get_permissions")).toBe(p);
      expect(bridge.count("get_status")).toBe(st);
      await shown(true);
      await settle();
      expect(bridge.count("get_permissions")).toBe(p + 1);
      expect(bridge.count("get_status")).toBe(st + 1);
      await advance(2_000);
      expect(bridge.count("get_permissions")).toBe(p + 2);
      expect(bridge.count("get_status")).toBe(st + 2);
    } finally {
      Object.defineProperty(document, "visibilityState", { value: "visible", configurable: true });
    }
  });

  it("renders nothing anew when a poll brings what it already shows", async () => {
    useFakeClock();
    const bridge = answering();
    await renderApp();
    let rendered = 0;
    const before = options.diffed;
    options.diffed = (vnode) => {
      rendered++;
      before?.(vnode);
    };
    try {
      const st = bridge.count("get_status");
      await advance(10_000);
      expect(bridge.count("get_status")).toBe(st + 5);
      expect(rendered).toBe(0);
    } finally {
      options.diffed = before;
    }
  });

  it("stops polling and listening when it goes", async () => {
    useFakeClock();
    const bridge = answering();
    const view = await renderApp();
    expect(bridge.listenerCount("status")).toBe(1);
    view.unmount();
    await settle();
    const calls = bridge.calls.length;
    await advance(10_000);
    expect(bridge.calls.length).toBe(calls);
    for (const event of ["status", "history", "stats", "permissions", "navigate"]) {
      expect(bridge.listenerCount(event)).toBe(0);
    }
  });

  it("stops the start-up loop when it goes", async () => {
    useFakeClock();
    const bridge = new FakeBridge().install();
    const view = await renderApp();
    view.unmount();
    await advance(30_000);
    expect(bridge.count("get_settings")).toBe(1);
  });
});

describe("settings update", () => {
  it("merges each change over the newest settings and saves the whole record", async () => {
    const bridge = answering({ history: [entry()] });
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Innstillinger" }));
    await settle();
    fireEvent.change(screen.getByRole("combobox", { name: /Modell/ }), { target: { value: "small" } });
    fireEvent.click(screen.getByRole("switch", { name: "Lyd ved start og stopp" }));
    await settle();
    const saves = bridge.calls.filter((c) => c.command === "save_settings").map((c) => c.args.settings);
    expect(saves).toEqual([
      { ...SETTINGS, model: "small" },
      { ...SETTINGS, model: "small", play_sounds: false },
    ]);
  });

  it("keeps showing the merged settings when the save fails", async () => {
    const bridge = answering();
    bridge.handlers.save_settings = () => {
      throw "Permission denied (os error 13)";
    };
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Innstillinger" }));
    await settle();
    const sw = screen.getByRole("switch", { name: "Lim inn der markøren står" });
    fireEvent.click(sw);
    await settle();
    expect(bridge.count("save_settings")).toBe(1);
    expect(screen.getByRole("switch", { name: "Lim inn der markøren står" }).getAttribute("aria-checked")).toBe("false");
  });
});
