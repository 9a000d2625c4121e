import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { App } from "../../src/App";
import { SELECT_SETTLE_MS } from "../../src/components";
import { GeneralPage } from "../../src/pages/GeneralPage";
import { KNOWN_UPDATE_ERRORS, RECHECK_INTERVAL_MS, UpdateCard, updateErrorText } from "../../src/pages/UpdateCard";
import { FakeBridge, PLATFORM, SETTINGS, advance, answering, settle, useFakeClock } from "./bridge";

const OFFLINE = "Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.";
const rowHint = () => document.querySelector(".card:last-of-type .row .hint")!.textContent;
const button = () => document.querySelector<HTMLButtonElement>(".card:last-of-type .row button")!;

describe("GeneralPage", () => {
  it("carries the GPU backend in the switch label", () => {
    answering();
    render(<GeneralPage platform={PLATFORM} settings={SETTINGS} update={vi.fn()} />);
    expect(screen.getByRole("switch", { name: "Bruk skjermkortet (Vulkan)" })).toBeTruthy();
  });

  it("fades and disables the clipboard switch while pasting is off, keeping its value", () => {
    answering();
    render(<GeneralPage platform={PLATFORM} settings={{ ...SETTINGS, paste_enabled: false }} update={vi.fn()} />);
    const sw = screen.getByRole("switch", { name: "Legg tilbake det som lå på utklippstavlen" }) as HTMLButtonElement;
    expect(sw.disabled).toBe(true);
    expect(sw.getAttribute("aria-checked")).toBe("true");
    expect(sw.closest(".row")!.className).toBe("row disabled");
  });

  it("sends each control's change through the settings update", () => {
    answering();
    const update = vi.fn();
    render(<GeneralPage platform={PLATFORM} settings={SETTINGS} update={update} />);
    fireEvent.change(screen.getByRole("combobox", { name: "Hold inne" }), { target: { value: "right_alt" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Du murlaer" }), { target: { value: "nn" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Rydding" }), { target: { value: "local" } });
    fireEvent.click(screen.getByRole("switch", { name: "Bruk skjermkortet (Vulkan)" }));
    fireEvent.click(screen.getByRole("switch", { name: "Lim inn der markøren står" }));
    expect(update.mock.calls.map((c) => c[0])).toEqual([
      { hotkey: "right_alt" },
      { language: "nn" },
      { formatter: "local" },
      { use_gpu: false },
      { paste_enabled: false },
    ]);
  });

  it("shows the option lists with their labels and the chosen values", () => {
    answering();
    render(<GeneralPage platform={PLATFORM} settings={{ ...SETTINGS, model: "medium" }} update={vi.fn()} />);
    const model = screen.getByRole("combobox", { name: "Modell" }) as HTMLSelectElement;
    expect([...model.options].map((o) => o.textContent)).toEqual([
      "Large (1,1 GB, best)",
      "Medium (540 MB)",
      "Small (175 MB, raskest)",
    ]);
    expect(model.value).toBe("medium");
    expect(screen.getByText(PLATFORM.hotkey_hint)).toBeTruthy();
    expect(
      screen.getByText(
        "Den lokale språkmodellen laster ned llama.cpp og Qwen3 4B første gang, og bruker skjermkortet ved siden av talemodellen.",
      ),
    ).toBeTruthy();
  });

  it("offers no graphics card in a build without a GPU backend, keeps the setting and says why", () => {
    answering();
    const update = vi.fn();
    render(<GeneralPage platform={{ ...PLATFORM, gpu_backend: "CPU" }} settings={SETTINGS} update={update} />);
    expect(screen.queryByRole("switch", { name: /skjermkort/ })).toBeNull();
    expect(screen.queryByText(/CPU/)).toBeNull();
    expect(
      screen.getByText(
        "Denne utgaven av Murla kan ikke bruke skjermkortet, så talemodellen kjører på prosessoren. " +
          "Bytte av modell laster modellen på nytt.",
      ),
    ).toBeTruthy();
    expect(update).not.toHaveBeenCalled();
  });

  it("says where the speech model runs when the graphics card could not be used, in agreement with the cleanup hint", () => {
    const LOCAL_ON_GPU =
      "Den lokale språkmodellen laster ned llama.cpp og Qwen3 4B første gang, og bruker skjermkortet ved siden av talemodellen.";
    const LOCAL = "Den lokale språkmodellen laster ned llama.cpp og Qwen3 4B første gang.";
    const FALLBACK = "Fant ikke et skjermkort som kan brukes, så talemodellen kjører på prosessoren.";
    const cases = [
      { gpu_backend: "Vulkan", use_gpu: true, gpuFallback: true, fallback: true, local: LOCAL },
      { gpu_backend: "Vulkan", use_gpu: true, gpuFallback: false, fallback: false, local: LOCAL_ON_GPU },
      { gpu_backend: "Vulkan", use_gpu: false, gpuFallback: false, fallback: false, local: LOCAL },
      { gpu_backend: "CPU", use_gpu: true, gpuFallback: true, fallback: false, local: LOCAL },
    ];
    for (const c of cases) {
      answering();
      const { unmount } = render(
        <GeneralPage
          platform={{ ...PLATFORM, gpu_backend: c.gpu_backend }}
          settings={{ ...SETTINGS, use_gpu: c.use_gpu }}
          update={vi.fn()}
          gpuFallback={c.gpuFallback}
        />,
      );
      expect(screen.queryByText(FALLBACK) !== null, JSON.stringify(c)).toBe(c.fallback);
      expect(screen.getByText(c.local)).toBeTruthy();
      unmount();
    }
  });

  it("shows the program's word that the graphics card could not be used", async () => {
    const bridge = answering();
    bridge.handlers.get_status = () => ({ status: { kind: "idle" }, hotkey_error: null, gpu_fallback: true });
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Innstillinger" }));
    expect(screen.getByText("Fant ikke et skjermkort som kan brukes, så talemodellen kjører på prosessoren.")).toBeTruthy();
  });

  it("asks for the paste test", () => {
    const bridge = answering();
    render(<GeneralPage platform={PLATFORM} settings={SETTINGS} update={vi.fn()} />);
    fireEvent.click(screen.getByRole("button", { name: "Lim inn om 3 sekunder" }));
    expect(bridge.count("test_paste")).toBe(1);
  });
});

// A closed drop-down steps through its list with the arrow keys (or a typed letter), firing a
// change at every step; a choice that starts a download must be a deliberate one.
describe("drop-downs that start a download", () => {
  const select = (name: string) => screen.getByRole("combobox", { name }) as HTMLSelectElement;
  const step = async (name: string, value: string, key = "ArrowDown") => {
    fireEvent.keyDown(select(name), { key });
    fireEvent.change(select(name), { target: { value } });
    await advance(300);
  };
  function show() {
    useFakeClock();
    answering();
    const update = vi.fn();
    const view = render(<GeneralPage platform={PLATFORM} settings={{ ...SETTINGS, model: "large" }} update={update} />);
    return { update, view };
  }

  it.each([
    ["Modell", ["medium", "small"], { model: "small" }],
    ["Rydding", ["local", "rules", "local"], { formatter: "local" }],
  ])("%s saves the last of several key steps once, after a pause", async (name, steps, saved) => {
    const { update, view } = show();
    for (const [i, value] of steps.entries()) await step(name, value, i === 1 ? "s" : "ArrowDown");
    // A re-render meanwhile (the status poll) keeps the choice on screen.
    view.rerender(<GeneralPage platform={PLATFORM} settings={{ ...SETTINGS, model: "large" }} update={update} />);
    expect(select(name).value).toBe(steps.at(-1));
    expect(update).not.toHaveBeenCalled();
    await advance(SELECT_SETTLE_MS - 301);
    expect(update).not.toHaveBeenCalled();
    await advance(1);
    expect(update.mock.calls).toEqual([[saved]]);
  });

  it.each([
    ["Enter", () => fireEvent.keyDown(select("Modell"), { key: "Enter" })],
    ["leaving the list", () => fireEvent.blur(select("Modell"))],
  ])("saves a key step at once on %s", async (_, finish) => {
    const { update } = show();
    await step("Modell", "medium");
    finish();
    expect(update.mock.calls).toEqual([[{ model: "medium" }]]);
    await advance(SELECT_SETTLE_MS);
    expect(update).toHaveBeenCalledTimes(1);
  });

  it("keeps Enter from opening the list when it makes the choice", async () => {
    show();
    await step("Modell", "medium");
    expect(fireEvent.keyDown(select("Modell"), { key: "Enter" })).toBe(false);
  });

  it("saves a choice made in the open list at once", () => {
    const { update } = show();
    fireEvent.change(select("Modell"), { target: { value: "small" } });
    expect(update.mock.calls).toEqual([[{ model: "small" }]]);
  });

  it("saves nothing when the steps lead back to the saved choice", async () => {
    const { update } = show();
    await step("Modell", "medium");
    await step("Modell", "large", "ArrowUp");
    await advance(SELECT_SETTLE_MS);
    fireEvent.blur(select("Modell"));
    expect(update).not.toHaveBeenCalled();
  });
});

describe("updateErrorText", () => {
  it.each(KNOWN_UPDATE_ERRORS)("shows %s as it is", (text) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(updateErrorText(text)).toBe(text);
    expect(log).not.toHaveBeenCalled();
  });

  it.each([["error sending request for url"], [new Error("Murla er ikke klar.")], [undefined]])(
    "logs %s and shows the offline text",
    (err) => {
      const log = vi.spyOn(console, "error").mockImplementation(() => {});
      expect(updateErrorText(err)).toBe(OFFLINE);
      expect(log).toHaveBeenCalledWith("update check/install failed:", err);
    },
  );
});

async function openCard(bridge: FakeBridge, os = "Windows") {
  const view = render(<UpdateCard os={os} version="0.3.2" />);
  await settle();
  return { bridge, view };
}

// The card with 0.4.0 offered and its install started; the install never ends.
async function installing() {
  const bridge = answering();
  bridge.handlers.check_update = () => ({ current: "0.3.2", available: "0.4.0" });
  bridge.handlers.install_update = () => new Promise(() => {});
  await openCard(bridge);
  fireEvent.click(button());
  await settle();
  return bridge;
}

describe("UpdateCard", () => {
  it("reads the state, then checks, and tells that the version is the newest", async () => {
    const bridge = answering();
    let answer: (v: unknown) => void = () => {};
    bridge.handlers.check_update = () => new Promise((r) => (answer = r));
    await openCard(bridge);
    expect(bridge.calls.map((c) => c.command)).toEqual(["update_state", "check_update"]);
    expect(rowHint()).toBe("Ser etter oppdatering…");
    expect(button().textContent).toBe("Se etter oppdatering");
    expect(button().disabled).toBe(true);
    fireEvent.click(button());
    expect(bridge.count("check_update")).toBe(1);
    answer({ current: "0.3.2", available: null });
    await settle();
    expect(rowHint()).toBe("Du har den nyeste versjonen.");
    expect(button().disabled).toBe(false);
    expect(document.querySelector(".card:last-of-type .row-label span")!.textContent).toBe("Murla 0.3.2");
  });

  it("offers an available update, with the Windows warning only on Windows", async () => {
    const bridge = answering();
    bridge.handlers.check_update = () => ({ current: "0.3.2", available: "0.4.0" });
    const { view } = await openCard(bridge);
    expect(rowHint()).toBe("Versjon 0.4.0 er klar.");
    expect(button().textContent).toBe("Oppdater til 0.4.0");
    expect(
      screen.getByText(
        "Windows kan vise en blå advarselsskjerm under installasjonen fordi appen ikke er signert. Velg «Mer informasjon» og deretter «Kjør likevel».",
      ),
    ).toBeTruthy();
    view.unmount();
    await openCard(bridge, "Linux");
    expect(button().textContent).toBe("Oppdater til 0.4.0");
    expect(screen.queryByText(/advarselsskjerm/)).toBeNull();
  });

  it("does not check when the state cannot be read", async () => {
    const bridge = answering();
    bridge.handlers.update_state = () => {
      throw "Oppdateringstilstanden er ikke registrert.";
    };
    await openCard(bridge);
    expect(bridge.count("check_update")).toBe(0);
    expect(rowHint()).toBe("Murla ser etter oppdateringer i bakgrunnen.");
    expect(document.querySelector(".card:last-of-type .row-label span")!.textContent).toBe("Murla 0.3.2");
  });

  it("shows a known check error unchanged and an unknown one as the offline text", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const bridge = answering();
    bridge.handlers.check_update = () => {
      throw "Oppdateringstjenesten er feil konfigurert. Dette skyldes ikke nettverket ditt.";
    };
    await openCard(bridge);
    expect(rowHint()).toBe("Oppdateringstjenesten er feil konfigurert. Dette skyldes ikke nettverket ditt.");
    bridge.handlers.check_update = () => {
      throw "dns error: failed to lookup address information";
    };
    fireEvent.click(button());
    await settle();
    expect(rowHint()).toBe(OFFLINE);
  });

  it("checks again on window focus only a minute after the last check ended", async () => {
    useFakeClock();
    const bridge = answering();
    await openCard(bridge);
    expect(bridge.count("check_update")).toBe(1);
    await advance(59_999);
    await act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(bridge.count("check_update")).toBe(1);
    await advance(1);
    await act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(bridge.count("check_update")).toBe(2);
  });

  it("runs one check per visit of the settings page", async () => {
    useFakeClock();
    const bridge = answering();
    render(<App />);
    await settle();
    for (let i = 0; i < 2; i++) {
      fireEvent.click(screen.getByRole("button", { name: "Innstillinger" }));
      await settle();
      fireEvent.click(screen.getByRole("button", { name: "Oversikt" }));
      await advance(1_000);
    }
    expect(bridge.count("check_update")).toBe(2);
    await act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(bridge.count("check_update")).toBe(2);
    expect(bridge.listenerCount("update")).toBe(0);
    expect(bridge.listenerCount("update-progress")).toBe(0);
  });

  it("turns the check button into the install button on an update event", async () => {
    const bridge = answering();
    await openCard(bridge);
    expect(button().textContent).toBe("Se etter oppdatering");
    await act(() => bridge.emit("update", { current: "0.3.2", available: "0.4.1" }));
    expect(button().textContent).toBe("Oppdater til 0.4.1");
  });

  it("does not check again while an install runs, also when the window regains the focus", async () => {
    useFakeClock();
    const bridge = await installing();
    await advance(RECHECK_INTERVAL_MS + 1_000);
    await act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await settle();
    expect(bridge.count("check_update")).toBe(1);
    expect(button().textContent).toBe("Laster ned…");
    expect(screen.getByRole("progressbar")).toBeTruthy();
  });

  it.each([
    ["found nothing", () => ({ current: "0.3.2", available: null })],
    [
      "failed",
      () => {
        throw "Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.";
      },
    ],
  ])("offers an update from the background check after a check that %s", async (_, check) => {
    const bridge = answering();
    bridge.handlers.check_update = check;
    await openCard(bridge);
    expect(button().textContent).toBe("Se etter oppdatering");
    await act(() => bridge.emit("update", { current: "0.3.2", available: "0.4.0" }));
    expect(rowHint()).toBe("Versjon 0.4.0 er klar.");
    expect(button().textContent).toBe("Oppdater til 0.4.0");
  });

  it("announces what a check found", async () => {
    const bridge = answering();
    await openCard(bridge);
    expect(screen.getByRole("status").textContent).toBe("Du har den nyeste versjonen.");
  });

  it("sweeps until progress above zero arrives, then fills", async () => {
    const bridge = await installing();
    expect(button().textContent).toBe("Laster ned…");
    expect(button().disabled).toBe(true);
    const bar = () => screen.getByRole("progressbar", { name: "Laster ned oppdatering til versjon 0.4.0" });
    expect(bar().className).toBe("update-progress update-progress-indeterminate");
    expect(bar().hasAttribute("aria-valuenow")).toBe(false);
    await act(() => bridge.emit("update-progress", null));
    expect(bar().className).toBe("update-progress update-progress-indeterminate");
    await act(() => bridge.emit("update-progress", 0.426));
    expect(bar().className).toBe("update-progress");
    expect(bar().getAttribute("aria-valuenow")).toBe("43");
    expect((bar().firstElementChild as HTMLElement).style.width).toBe("43%");
  });

  it("names the bar without a version when the pending update went away", async () => {
    const bridge = await installing();
    await act(() => bridge.emit("update", { current: "0.3.2", available: null }));
    expect(screen.getByRole("progressbar", { name: "Laster ned oppdatering" })).toBeTruthy();
  });

  it("shows an install error unchanged and offers the install again", async () => {
    const bridge = answering();
    bridge.handlers.check_update = () => ({ current: "0.3.2", available: "0.4.0" });
    bridge.handlers.install_update = () => {
      throw "En oppdatering installeres allerede.";
    };
    await openCard(bridge);
    fireEvent.click(button());
    await settle();
    expect(rowHint()).toBe("En oppdatering installeres allerede.");
    expect(button().textContent).toBe("Oppdater til 0.4.0");
    expect(button().disabled).toBe(false);
    expect(screen.queryByRole("progressbar")).toBeNull();
  });
});
