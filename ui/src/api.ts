import type {
  HistoryEntry,
  PermissionsInfo,
  PlatformInfo,
  Settings,
  Stats,
  Status,
  StatusReply,
  UpdateInfo,
} from "./types";

// The shell injects this object into every page before any script runs.
export interface MurlaBridge {
  label: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    murla?: MurlaBridge;
  }
}

export type Unlisten = () => void;

// Read on every call, and inside the promise, so a missing bridge rejects instead of throwing.
async function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await window.murla!.invoke(command, args ?? {})) as T;
}

async function on<T>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  return window.murla!.listen(event, (payload) => callback(payload as T));
}

export const api = {
  getPlatform: () => call<PlatformInfo>("get_platform"),
  getSettings: () => call<Settings>("get_settings"),
  saveSettings: (settings: Settings) => call<null>("save_settings", { settings }),
  getStatus: () => call<StatusReply>("get_status"),
  getHistory: () => call<HistoryEntry[]>("get_history"),
  clearHistory: () => call<null>("clear_history"),
  getStats: () => call<Stats>("get_stats"),
  setPaused: (paused: boolean) => call<null>("set_paused", { paused }),
  getPermissions: () => call<PermissionsInfo>("get_permissions"),
  requestAccessibility: () => call<null>("request_accessibility"),
  openMicrophoneSettings: () => call<null>("open_microphone_settings"),
  testPaste: () => call<null>("test_paste"),
  retrySetup: () => call<null>("retry_setup"),
  updateState: () => call<UpdateInfo>("update_state"),
  checkUpdate: () => call<UpdateInfo>("check_update"),
  installUpdate: () => call<null>("install_update"),

  onStatus: (cb: (status: Status) => void) => on<Status>("status", cb),
  onLevel: (cb: (level: number | null) => void) => on<number | null>("level", cb),
  onHistory: (cb: () => void) => on<unknown>("history", () => cb()),
  onStats: (cb: () => void) => on<unknown>("stats", () => cb()),
  onPermissions: (cb: (permissions: PermissionsInfo) => void) => on<PermissionsInfo>("permissions", cb),
  onUpdate: (cb: (info: UpdateInfo) => void) => on<UpdateInfo>("update", cb),
  onUpdateProgress: (cb: (fraction: number | null) => void) => on<number | null>("update-progress", cb),
  onNavigate: (cb: (page: unknown) => void) => on<unknown>("navigate", cb),
};

export type Api = typeof api;

// Subscribes at once and ends the subscription when the returned function is called, also when
// the bridge answers only after that.
export function subscribe(start: () => Promise<Unlisten>): () => void {
  let ended = false;
  let unlisten: Unlisten | undefined;
  start().then(
    (fn) => {
      if (ended) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    ended = true;
    unlisten?.();
    unlisten = undefined;
  };
}
