import { fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it } from "vitest";
import { OverviewPage } from "../../src/pages/OverviewPage";
import type { Stats, Status } from "../../src/types";
import { FakeBridge, STATS, answering, useFakeClock } from "./bridge";

const nbsp = (s: string) => s.replace(/ /g, "\u00a0");
const tiles = () => [...document.querySelectorAll(".stat")].map((t) => [t.children[0].textContent, t.children[1].textContent]);
const bars = () => [...document.querySelectorAll<HTMLElement>(".activity-bar")];
const summary = () => document.querySelector(".page > p.hint")!.textContent;

function show(stats: Stats, status: Status = { kind: "idle" }) {
  return render(<OverviewPage status={status} hotkeyLabel="Høyre Ctrl" stats={stats} />);
}

describe("OverviewPage", () => {
  it("reads zero everywhere for empty statistics", () => {
    useFakeClock(new Date(2025, 5, 12, 10));
    show(STATS);
    expect(tiles()).toEqual([
      ["0", "ord i minuttet"],
      ["0", "ord skrevet"],
      [nbsp("0 min"), "murlaet"],
      [nbsp("0 min"), "spart mot tasting"],
    ]);
    expect(summary()).toBe(
      "0 dikteringer, 0 ord i snitt per diktering. Tid spart regnes mot 40 ord i minuttet på tastaturet.",
    );
    expect(bars()).toHaveLength(14);
    for (const bar of bars()) {
      expect(bar.style.height).toBe("3px");
      expect(bar.classList.contains("empty")).toBe(true);
    }
    expect(document.querySelector(".activity-head")!.textContent).toBe("Siste 14 dager0\u00a0ord");
    expect(screen.getByRole("region", { name: "Ord per dag de siste to ukene" })).toBeTruthy();
  });

  it("computes the tiles and the summary from the totals", () => {
    useFakeClock(new Date(2025, 5, 12, 10));
    show({ dictations: 7, words: 12_345, audio_seconds: 90 * 60, days: {} });
    expect(tiles()).toEqual([
      ["137", "ord i minuttet"],
      [nbsp("12 345"), "ord skrevet"],
      [nbsp("1,5 t"), "murlaet"],
      [nbsp("3,6 t"), "spart mot tasting"],
    ]);
    expect(summary()).toBe(
      `7 dikteringer, ${nbsp("1 764")} ord i snitt per diktering. Tid spart regnes mot 40 ord i minuttet på tastaturet.`,
    );
  });

  it("never shows a negative saved time", () => {
    useFakeClock(new Date(2025, 5, 12, 10));
    show({ dictations: 1, words: 100, audio_seconds: 300, days: {} });
    expect(tiles()[3]).toEqual([nbsp("0 min"), "spart mot tasting"]);
    expect(tiles()[2]).toEqual([nbsp("5 min"), "murlaet"]);
  });

  it("draws the last fourteen calendar days ending today, with weekday labels", () => {
    useFakeClock(new Date(2025, 5, 12, 0, 5));
    show({
      dictations: 3,
      words: 1_290,
      audio_seconds: 60,
      days: {
        "2025-05-23": { dictations: 1, words: 999, audio_seconds: 10 },
        "2025-06-05": { dictations: 1, words: 40, audio_seconds: 10 },
        "2025-06-10": { dictations: 1, words: 250, audio_seconds: 10 },
        "2025-06-12": { dictations: 1, words: 1, audio_seconds: 10 },
      },
    });
    const b = bars();
    expect(b[0].title).toBe("2025-05-30: 0 ord");
    expect(b[13].title).toBe("2025-06-12: 1 ord");
    expect(b[13].className).toBe("activity-bar today");
    expect(b[11].className).toBe("activity-bar");
    expect(b[11].style.height).toBe("56px");
    expect(b[6].style.height).toBe("9px");
    expect(b[12].className).toBe("activity-bar empty");
    expect(b[13].style.height).toBe("3px");
    expect(document.querySelector(".activity-head .hint")!.textContent).toBe(nbsp("291 ord"));
    const labels = [...document.querySelectorAll(".activity-labels span")].map((s) => s.textContent);
    expect(labels).toEqual(["fr", "lø", "sø", "ma", "ti", "on", "to", "fr", "lø", "sø", "ma", "ti", "on", "to"]);
  });

  it("makes the one day with words 56 pixels high and the others 3", () => {
    useFakeClock(new Date(2025, 5, 12, 10));
    show({ dictations: 1, words: 5, audio_seconds: 3, days: { "2025-06-08": { dictations: 1, words: 5, audio_seconds: 3 } } });
    expect(bars().map((b) => b.style.height)).toEqual([...Array(9).fill("3px"), "56px", ...Array(4).fill("3px")]);
  });

  it.each([
    ["idle", false, false],
    ["paused", true, false],
    ["loading", false, true],
    ["downloading", false, true],
    ["recording", false, true],
    ["transcribing", false, true],
    ["formatting", false, true],
    ["pasting", false, true],
    ["error", false, true],
  ])("status %s: pause switch on %s, disabled %s", (kind, on, disabled) => {
    show(STATS, { kind, message: "feil", progress: 0, file: "x" } as Status);
    const sw = screen.getByRole("switch", { name: "Pause lytting" }) as HTMLButtonElement;
    expect(sw.getAttribute("aria-checked")).toBe(String(on));
    expect(sw.disabled).toBe(disabled);
  });

  it("asks for the opposite state and waits for the status to move the switch", () => {
    const bridge = answering();
    show(STATS, { kind: "idle" });
    fireEvent.click(screen.getByRole("switch", { name: "Pause lytting" }));
    expect(bridge.lastArgs("set_paused")).toEqual({ paused: true });
    expect(screen.getByRole("switch", { name: "Pause lytting" }).getAttribute("aria-checked")).toBe("false");
  });

  it("tells how to dictate, or that the hotkey does nothing while paused", () => {
    new FakeBridge().install();
    const view = show(STATS, { kind: "idle" });
    expect(document.querySelector(".status-text")!.textContent).toBe("KlarHold Høyre Ctrl og murla.");
    expect(document.querySelector(".status-text .kbd")!.textContent).toBe("Høyre Ctrl");
    view.rerender(<OverviewPage status={{ kind: "paused" }} hotkeyLabel="Høyre Ctrl" stats={STATS} />);
    expect(document.querySelector(".status-text")!.textContent).toBe("PauseHurtigtasten gjør ingenting til du fortsetter.");
    expect(document.querySelector(".status-card .status-dot")!.className).toBe("status-dot status-paused");
  });

  it("shows a failed keyboard hook in place of the status and offers no pause", () => {
    new FakeBridge().install();
    const view = render(
      <OverviewPage status={{ kind: "idle" }} hotkeyLabel="Høyre Ctrl" hotkeyError="Tastaturlytteren kjører allerede." stats={STATS} />,
    );
    expect(document.querySelector(".status-text")!.textContent).toBe(
      "Tastaturlytteren kjører allerede.Diktering er av til Murla startes på nytt.",
    );
    expect(document.querySelector(".status-card .status-dot")!.className).toBe("status-dot status-error");
    expect((screen.getByRole("switch", { name: "Pause lytting" }) as HTMLButtonElement).disabled).toBe(true);
    // A pause from before can still be ended.
    view.rerender(
      <OverviewPage status={{ kind: "paused" }} hotkeyLabel="Høyre Ctrl" hotkeyError="Tastaturlytteren kjører allerede." stats={STATS} />,
    );
    expect((screen.getByRole("switch", { name: "Pause lytting" }) as HTMLButtonElement).disabled).toBe(false);
  });
});
