import { describe, expect, it } from "vitest";
import { dateKey, formatMinutes, formatNumber, lastDays, weekdayLabel } from "../../src/format";
import { statusLabel } from "../../src/status";
import type { Status } from "../../src/types";

const nbsp = (s: string) => s.replace(/ /g, "\u00a0");

describe("formatNumber", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [12345, nbsp("12 345")],
    [1234567.5, nbsp("1 234 567,5")],
  ])("%d reads %s", (n, text) => {
    expect(formatNumber(n)).toBe(text);
  });
});

// The unit is held to its number by a no-break space, so a narrow tile never wraps between them.
describe("formatMinutes", () => {
  it.each([
    [0, "0 min"],
    [2.5, "3 min"],
    [89.4, "89 min"],
    [89.6, "90 min"],
    [90, "1,5 t"],
    [125, "2,1 t"],
    [120, "2 t"],
    [6003, "100,1 t"],
    [60066, "1 001,1 t"],
  ])("%d minutes read %s", (m, text) => {
    expect(formatMinutes(m)).toBe(nbsp(text));
  });
});

describe("calendar days", () => {
  it("writes the local date with padding", () => {
    expect(dateKey(new Date(2025, 0, 5, 23, 59))).toBe("2025-01-05");
  });

  // 30 March 2025 has 23 hours in Oslo and 26 October 25: stepping back 24 h at a time from just
  // after midnight skips or repeats a day.
  it.each([
    [new Date(2025, 2, 31, 0, 30), ["2025-03-28", "2025-03-29", "2025-03-30", "2025-03-31"]],
    [new Date(2025, 2, 30, 23, 30), ["2025-03-27", "2025-03-28", "2025-03-29", "2025-03-30"]],
    [new Date(2025, 9, 27, 23, 30), ["2025-10-24", "2025-10-25", "2025-10-26", "2025-10-27"]],
    [new Date(2025, 9, 26, 0, 30), ["2025-10-23", "2025-10-24", "2025-10-25", "2025-10-26"]],
    [new Date(2024, 2, 1, 0, 10), ["2024-02-27", "2024-02-28", "2024-02-29", "2024-03-01"]],
  ])("lastDays(4) at %s", (now, keys) => {
    expect(lastDays(4, now)).toEqual(keys);
  });

  it("counts today last and fourteen days in all", () => {
    const days = lastDays(14, new Date(2025, 0, 3, 8));
    expect(days).toHaveLength(14);
    expect(days[0]).toBe("2024-12-21");
    expect(days[13]).toBe("2025-01-03");
  });

  it.each([
    ["2025-03-30", "sø"],
    ["2025-03-31", "ma"],
    ["2025-10-26", "sø"],
    ["2025-06-14", "lø"],
  ])("%s is %s", (key, label) => {
    expect(weekdayLabel(key)).toBe(label);
  });
});

describe("statusLabel", () => {
  it.each<[Status, string]>([
    [{ kind: "downloading", progress: 0.125, file: "ggml-large-v3.bin" }, "Laster ned talemodell, 13 %"],
    [{ kind: "downloading", progress: 0.5, file: "Qwen3-4B-Q4_K_M.gguf" }, "Laster ned språkmodell, 50 %"],
    [{ kind: "downloading", progress: 1, file: "llama-b6000-bin-win-vulkan-x64.zip" }, "Laster ned llama.cpp, 100 %"],
    [{ kind: "downloading", progress: 0.005, file: "llama.gguf" }, "Laster ned språkmodell, 1 %"],
    [{ kind: "downloading", progress: null, file: "ggml-silero-v5.1.2.bin" }, "Laster ned talemodell, 0 %"],
    [{ kind: "loading" }, "Laster talemodell"],
    [{ kind: "idle" }, "Klar"],
    [{ kind: "paused" }, "Pause"],
    [{ kind: "recording" }, "Lytter"],
    [{ kind: "transcribing" }, "Transkriberer"],
    [{ kind: "formatting" }, "Formaterer"],
    [{ kind: "pasting" }, "Limer inn"],
    [{ kind: "error", message: "Fant ingen mikrofon." }, "Fant ingen mikrofon."],
    [{ kind: "sleeping" } as unknown as Status, ""],
  ])("%j reads %s", (status, text) => {
    expect(statusLabel(status)).toBe(text.replace(" %", "\u00a0%"));
  });
});
