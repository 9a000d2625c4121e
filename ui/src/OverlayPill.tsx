import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { api, subscribe } from "./api";
import { statusLabel } from "./status";
import type { Status, StatusKind } from "./types";

export const LEVEL_FLOOR_DB = -50;
export const ZERO_LEVELS: readonly number[] = [0, 0, 0, 0, 0, 0];

export type PillMode = "recording" | "working" | "done" | "error" | "hidden";

export function pillMode(kind: StatusKind | string): PillMode {
  switch (kind) {
    case "recording":
      return "recording";
    case "transcribing":
    case "formatting":
      return "working";
    case "pasting":
      return "done";
    case "error":
      return "error";
    default:
      return "hidden";
  }
}

export function barHeight(level: number | null | undefined): number {
  const db = 20 * Math.log10(Math.max(level ?? 0, 0.000001));
  const t = Math.min(1, Math.max(0, (db - LEVEL_FLOOR_DB) / 30));
  return 15 + 85 * t;
}

export function OverlayPill() {
  const [status, setStatus] = useState<Status>({ kind: "idle" });
  const [levels, setLevels] = useState<readonly (number | null)[]>(ZERO_LEVELS);
  const [shown, setShown] = useState(false);
  const mode = pillMode(status.kind);

  useEffect(() => {
    const ends = [
      subscribe(() =>
        api.onStatus((s) => {
          setStatus(s);
          setLevels(ZERO_LEVELS);
        }),
      ),
      subscribe(() => api.onLevel((level) => setLevels((prev) => [...prev.slice(1), level]))),
    ];
    return () => ends.forEach((end) => end());
  }, []);

  // Leaving "hidden" first draws the hidden form, then the visible one a frame later, so the
  // transition between the two plays.
  useLayoutEffect(() => {
    if (mode === "hidden") {
      setShown(false);
      return;
    }
    const frame = requestAnimationFrame(() => setShown(true));
    return () => cancelAnimationFrame(frame);
  }, [mode]);

  // The mark keeps the last one drawn while the pill fades out, and until the next one comes.
  const mark = useRef<"done" | "error">("done");
  if (mode === "done" || mode === "error") mark.current = mode;

  const classes = ["pill", `pill-${mode}`];
  if (!shown && mode !== "hidden") classes.push("pill-hidden");
  const label = statusLabel(status);

  return (
    <div class={classes.join(" ")} role="status" aria-label={label}>
      {/* A live region announces its text, not a changed label. */}
      <span class="sr-only">{label}</span>
      <div class="wave" aria-hidden="true">
        {levels.map((level, i) => (
          <span key={i} class="wave-bar" style={{ height: `${barHeight(level)}%` }} />
        ))}
      </div>
      <div class="spinner" aria-hidden="true" />
      <svg class="check" viewBox="0 0 12 12" aria-hidden="true">
        <path
          d={mark.current === "error" ? "M3 3l6 6M9 3l-6 6" : "M2.5 6.5l2.5 2.5 4.5-5"}
          fill="none"
          stroke="#fff"
          stroke-width="1.8"
          stroke-linecap="round"
          stroke-linejoin="round"
        />
      </svg>
    </div>
  );
}
