import { act, fireEvent, render, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { App } from "../../src/App";
import { CopyButton, HistoryPage } from "../../src/pages/HistoryPage";
import { PermissionsPage } from "../../src/pages/PermissionsPage";
import { VocabularyPage } from "../../src/pages/VocabularyPage";
import { PLATFORM, SETTINGS, advance, answering, entry, settle, useFakeClock } from "./bridge";

describe("VocabularyPage", () => {
  it("saves only when the field is left after a change", () => {
    const update = vi.fn();
    render(<VocabularyPage settings={{ ...SETTINGS, vocabulary: "Vorn" }} update={update} />);
    const field = screen.getByRole("textbox", { name: "Ordliste" }) as HTMLTextAreaElement;
    expect(field.value).toBe("Vorn");
    expect(field.placeholder).toBe("Vorn\nTrevik\nGranlet");
    fireEvent.blur(field);
    expect(update).not.toHaveBeenCalled();
    fireEvent.input(field, { target: { value: "Vorn\nTrevik, Granlet " } });
    expect(update).not.toHaveBeenCalled();
    fireEvent.blur(field);
    expect(update.mock.calls).toEqual([[{ vocabulary: "Vorn\nTrevik, Granlet " }]]);
  });

  it("saves the whole settings once through the app", async () => {
    const bridge = answering();
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Ordliste" }));
    const field = screen.getByRole("textbox");
    fireEvent.input(field, { target: { value: "Granlet" } });
    fireEvent.blur(field);
    fireEvent.blur(field);
    await settle();
    expect(bridge.calls.filter((c) => c.command === "save_settings").map((c) => c.args)).toEqual([
      { settings: { ...SETTINGS, vocabulary: "Granlet" } },
    ]);
  });

  it("takes a change of the setting from outside over the text being edited", () => {
    const update = vi.fn();
    const view = render(<VocabularyPage settings={{ ...SETTINGS, vocabulary: "a" }} update={update} />);
    fireEvent.input(screen.getByRole("textbox"), { target: { value: "unsaved" } });
    view.rerender(<VocabularyPage settings={{ ...SETTINGS, vocabulary: "b" }} update={update} />);
    expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("b");
  });
});

const ENTRIES = [
  entry({ id: "1", raw: "jeg kjøpte en mp4 spiller", formatted: "Jeg kjøpte en MP4-spiller." }),
  entry({ id: "2", raw: "Send MP4 filen", formatted: "Send fila." }),
  entry({ id: "3", raw: "Hei.", formatted: "Hei." }),
];
const items = () => [...document.querySelectorAll(".history li .history-text")].map((t) => t.textContent);

describe("HistoryPage", () => {
  it("says so when there are no dictations", () => {
    render(<HistoryPage entries={[]} onCleared={vi.fn()} />);
    expect(screen.getByText("Ingen dikteringer enda.").className).toBe("empty");
    expect(screen.queryByRole("searchbox")).toBeNull();
  });

  it.each([
    ["", ["Jeg kjøpte en MP4-spiller.", "Send fila.", "Hei."]],
    ["   ", ["Jeg kjøpte en MP4-spiller.", "Send fila.", "Hei."]],
    ["MP4", ["Jeg kjøpte en MP4-spiller.", "Send fila."]],
    ["  mp4 ", ["Jeg kjøpte en MP4-spiller.", "Send fila."]],
    ["FILA", ["Send fila."]],
    ["hei", ["Hei."]],
  ])("search %j finds in formatted or raw text", (search, found) => {
    render(<HistoryPage entries={ENTRIES} onCleared={vi.fn()} />);
    fireEvent.input(screen.getByRole("searchbox"), { target: { value: search } });
    expect(items()).toEqual(found);
  });

  it("names the search field by a label of its own", () => {
    render(<HistoryPage entries={ENTRIES} onCleared={vi.fn()} />);
    expect(screen.getByRole("searchbox", { name: "Søk i dikteringer" })).toBeTruthy();
  });

  it("says when nothing matches", () => {
    render(<HistoryPage entries={ENTRIES} onCleared={vi.fn()} />);
    fireEvent.input(screen.getByPlaceholderText("Søk i dikteringer"), { target: { value: "xyz" } });
    expect(screen.getByText("Ingen treff.").className).toBe("empty");
  });

  it("shows the raw text on demand, only when it differs", () => {
    render(<HistoryPage entries={ENTRIES} onCleared={vi.fn()} />);
    const [first, , third] = document.querySelectorAll(".history li");
    expect(third.querySelector(".actions")!.textContent).toBe("Kopier");
    expect(first.querySelector(".history-raw")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Vis råtekst" })[0]);
    expect(first.querySelector(".history-raw")!.textContent).toBe("Råjeg kjøpte en mp4 spiller");
    expect(first.querySelector(".history-raw-label")!.textContent).toBe("Rå");
    fireEvent.click(screen.getByRole("button", { name: "Skjul råtekst" }));
    expect(first.querySelector(".history-raw")).toBeNull();
  });

  it.each([
    [3.25, "3.3 s lyd"],
    [0, "0.0 s lyd"],
    [12, "12.0 s lyd"],
    [null, "0.0 s lyd"],
  ])("writes %s seconds as %s", (seconds, text) => {
    render(<HistoryPage entries={[entry({ audio_seconds: seconds })]} onCleared={vi.fn()} />);
    const meta = [...document.querySelectorAll(".history-meta > span")].map((s) => s.textContent);
    expect(meta.slice(1, 4)).toEqual([text, "412 ms tale", "3 ms tekst"]);
  });

  it("writes the date as a short local date and time", () => {
    render(<HistoryPage entries={[entry({ date: "2025-03-14T09:26:53.589Z" })]} onCleared={vi.fn()} />);
    expect(document.querySelector(".history-meta > span")!.textContent).toBe("14.03.2025, 10:26");
  });

  it("clears after a confirmation, and keeps the confirmation when clearing fails", async () => {
    const bridge = answering({ history: ENTRIES });
    render(<App />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Historikk" }));
    fireEvent.click(screen.getByRole("button", { name: "Tøm" }));
    fireEvent.click(screen.getByRole("button", { name: "Avbryt" }));
    expect(screen.getByRole("button", { name: "Tøm" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Tøm" }));
    const clear = bridge.handlers.clear_history;
    bridge.handlers.clear_history = () => {
      throw "poisoned";
    };
    fireEvent.click(screen.getByRole("button", { name: "Tøm alt" }));
    await settle();
    expect(screen.getByRole("button", { name: "Tøm alt" }).className).toBe("button danger");
    expect(items()).toHaveLength(3);
    bridge.handlers.clear_history = clear;
    fireEvent.click(screen.getByRole("button", { name: "Tøm alt" }));
    await settle();
    expect(screen.getByText("Ingen dikteringer enda.")).toBeTruthy();
  });
});

describe("CopyButton", () => {
  function clipboard(write: (text: string) => Promise<void>) {
    const writeText = vi.fn(write);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    return writeText;
  }

  it("reads Kopiert for 1.5 s after a copy, restarting on a new copy", async () => {
    useFakeClock();
    const writeText = clipboard(async () => {});
    render(<CopyButton text="Hei på deg." />);
    const button = screen.getByRole("button");
    fireEvent.click(button);
    await settle();
    expect(writeText).toHaveBeenCalledWith("Hei på deg.");
    expect(button.textContent).toBe("Kopiert");
    expect(screen.getByRole("status").textContent).toBe("Kopiert");
    await advance(1_000);
    fireEvent.click(button);
    await settle();
    await advance(1_499);
    expect(button.textContent).toBe("Kopiert");
    await advance(1);
    expect(button.textContent).toBe("Kopier");
    expect(screen.getByRole("status").textContent).toBe("");
  });

  it("changes nothing when the clipboard refuses", async () => {
    clipboard(async () => {
      throw new DOMException("denied", "NotAllowedError");
    });
    render(<CopyButton text="x" />);
    fireEvent.click(screen.getByRole("button"));
    await settle();
    expect(screen.getByRole("button").textContent).toBe("Kopier");
  });
});

describe("PermissionsPage", () => {
  it.each([
    ["Windows", "Sjekk at Windows tillater mikrofon for skrivebordsapper."],
    ["Linux", "Sjekk at lydserveren bruker riktig mikrofon som inngang, og at inngangsvolumet er skrudd opp."],
  ])("has one microphone row that says what to check on %s and opens the system's settings", async (os, check) => {
    const bridge = answering();
    render(<PermissionsPage platform={{ ...PLATFORM, os }} permissions={{ accessibility: null }} />);
    expect(screen.getByText("Alt skjer på denne maskinen. Lyd og tekst sendes ikke ut.").className).toBe("page-lead");
    const rows = document.querySelectorAll(".card .row");
    expect(rows).toHaveLength(1);
    expect(rows[0].querySelector(".row-label")!.textContent).toBe(
      `MikrofonTar opp stemmen din mens du holder tasten. ${check}`,
    );
    await act(() => {
      fireEvent.click(screen.getByRole("button", { name: "Åpne innstillinger" }));
    });
    expect(bridge.count("open_microphone_settings")).toBe(1);
  });
});
