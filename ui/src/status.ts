import { NBSP } from "./format";
import type { Status } from "./types";

function downloadName(file: string): string {
  if (file.endsWith(".gguf")) return "språkmodell";
  if (file.includes("llama")) return "llama.cpp";
  return "talemodell";
}

export function statusLabel(status: Status): string {
  switch (status.kind) {
    case "downloading": {
      const s = status as Extract<Status, { kind: "downloading" }>;
      return `Laster ned ${downloadName(s.file ?? "")}, ${Math.round((s.progress ?? 0) * 100)}${NBSP}%`;
    }
    case "loading":
      return "Laster talemodell";
    case "idle":
      return "Klar";
    case "paused":
      return "Pause";
    case "recording":
      return "Lytter";
    case "transcribing":
      return "Transkriberer";
    case "formatting":
      return "Formaterer";
    case "pasting":
      return "Limer inn";
    case "error":
      return (status as Extract<Status, { kind: "error" }>).message;
    default:
      return "";
  }
}
