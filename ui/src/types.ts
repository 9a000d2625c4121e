// JSON shapes the program sends to the pages.

export interface PlatformOption {
  id: string;
  label: string;
}

export interface PlatformInfo {
  os: string;
  gpu_backend: string;
  version: string;
  hotkeys: PlatformOption[];
  languages: PlatformOption[];
  models: PlatformOption[];
  formatters: PlatformOption[];
  hotkey_hint: string;
}

export interface Settings {
  hotkey: string;
  language: string;
  model: string;
  formatter: string;
  vocabulary: string;
  use_gpu: boolean;
  play_sounds: boolean;
  paste_enabled: boolean;
  restore_clipboard: boolean;
  onboarded: boolean;
}

export type Status =
  | { kind: "downloading"; progress: number | null; file: string }
  | { kind: "error"; message: string }
  | { kind: "loading" | "idle" | "paused" | "recording" | "transcribing" | "formatting" | "pasting" };

export type StatusKind = Status["kind"];

export interface StatusReply {
  status: Status;
  hotkey_error: string | null;
  // The latest speech model was to go to the graphics card but loaded on the processor.
  gpu_fallback?: boolean;
}

export interface PermissionsInfo {
  accessibility: boolean | null;
}

export interface HistoryEntry {
  id: string;
  date: string;
  raw: string;
  formatted: string;
  app_name: string | null;
  audio_seconds: number | null;
  transcribe_ms: number;
  format_ms: number;
}

export interface DayStats {
  dictations: number;
  words: number;
  audio_seconds: number | null;
}

export interface Stats {
  dictations: number;
  words: number;
  audio_seconds: number | null;
  days: Record<string, DayStats>;
}

export interface UpdateInfo {
  current: string;
  available: string | null;
}

export const EMPTY_STATS: Stats = { dictations: 0, words: 0, audio_seconds: 0, days: {} };
