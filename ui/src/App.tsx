import { Fragment } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api, subscribe } from "./api";
import { optionLabel } from "./components";
import { PAGES, PAGE_TITLES, PageIcon, isPage, type PageId } from "./pages";
import { statusLabel } from "./status";
import {
  EMPTY_STATS,
  type HistoryEntry,
  type PermissionsInfo,
  type PlatformInfo,
  type Settings,
  type Stats,
  type Status,
} from "./types";
import { GeneralPage } from "./pages/GeneralPage";
import { HistoryPage } from "./pages/HistoryPage";
import { Onboarding } from "./pages/Onboarding";
import { OverviewPage } from "./pages/OverviewPage";
import { PermissionsPage } from "./pages/PermissionsPage";
import { VocabularyPage } from "./pages/VocabularyPage";

export const STARTUP_DEADLINE_MS = 15_000;
export const STARTUP_ATTEMPT_MS = 4_000;
export const STARTUP_RETRY_PAUSE_MS = 250;
export const POLL_INTERVAL_MS = 2_000;

export type UpdateSettings = (patch: Partial<Settings>) => Promise<void>;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// The old value when the new one holds the same data (answers are plain JSON).
const same = <T,>(old: T, value: T): T => (JSON.stringify(old) === JSON.stringify(value) ? old : value);

export function App() {
  const [page, setPage] = useState<PageId>("overview");
  const [platform, setPlatform] = useState<PlatformInfo>();
  const [settings, setSettingsState] = useState<Settings>();
  const [status, setStatus] = useState<Status>({ kind: "loading" });
  const [hotkeyError, setHotkeyError] = useState<string | null>(null);
  const [gpuFallback, setGpuFallback] = useState(false);
  const [permissions, setPermissions] = useState<PermissionsInfo>({ accessibility: null });
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [stats, setStats] = useState<Stats>(EMPTY_STATS);
  const [loadError, setLoadError] = useState<string>();

  // Two updates in one tick must both merge over the newest settings, not over the last render's.
  const settingsRef = useRef<Settings>();
  const setSettings = useCallback((s: Settings) => {
    settingsRef.current = s;
    setSettingsState(s);
  }, []);

  // A poll that brings what the page already shows keeps the old value, so nothing renders anew.
  const refreshStatus = useCallback(
    () =>
      api.getStatus().then((reply) => {
        setStatus((old) => same(old, reply.status));
        setHotkeyError(reply.hotkey_error ?? null);
        setGpuFallback(reply.gpu_fallback ?? false);
      }),
    [],
  );
  const refreshPermissions = useCallback(
    () => api.getPermissions().then((p) => setPermissions((old) => same(old, p))),
    [],
  );
  const reloadHistory = useCallback(() => api.getHistory().then(setHistory), []);
  const reloadStats = useCallback(() => api.getStats().then(setStats), []);

  useEffect(() => {
    let unmounted = false;
    const ignore = () => {};

    const startUp = async () => {
      const deadline = Date.now() + STARTUP_DEADLINE_MS;
      for (;;) {
        let timer: ReturnType<typeof setTimeout> | undefined;
        const timeout = new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error("tidsavbrudd")), STARTUP_ATTEMPT_MS);
        });
        const loads = Promise.all([
          api.getPlatform().then(setPlatform),
          api.getSettings().then(setSettings),
          api.getStats().then(setStats),
          api.getPermissions().then(setPermissions),
          api.getHistory().then(setHistory),
          refreshStatus(),
        ]);
        loads.catch(ignore);
        try {
          await Promise.race([loads, timeout]);
          clearTimeout(timer);
          if (!unmounted) setLoadError(undefined);
          return;
        } catch (err) {
          clearTimeout(timer);
          if (unmounted) return;
          if (Date.now() > deadline) {
            setLoadError(String(err));
            return;
          }
          await sleep(STARTUP_RETRY_PAUSE_MS);
          if (unmounted) return;
        }
      }
    };
    void startUp();

    const ends = [
      subscribe(() =>
        api.onStatus((s) => {
          setStatus(s);
          refreshStatus().catch(ignore);
        }),
      ),
      subscribe(() => api.onHistory(() => reloadHistory().catch(ignore))),
      subscribe(() => api.onStats(() => reloadStats().catch(ignore))),
      subscribe(() => api.onPermissions(setPermissions)),
      subscribe(() =>
        api.onNavigate((target) => {
          if (isPage(target)) setPage(target);
        }),
      ),
    ];
    // The poll runs while the page is shown: a hidden window needs no fresh values, and its
    // timer would wake the program every 2 s for nothing. Shown again, it polls at once.
    const pollOnce = () => {
      refreshPermissions().catch(ignore);
      refreshStatus().catch(ignore);
    };
    let poll: ReturnType<typeof setInterval> | undefined;
    const followVisibility = () => {
      clearInterval(poll);
      poll = undefined;
      if (document.visibilityState === "hidden") return;
      poll = setInterval(pollOnce, POLL_INTERVAL_MS);
    };
    const onVisibility = () => {
      if (document.visibilityState !== "hidden") pollOnce();
      followVisibility();
    };
    followVisibility();
    document.addEventListener("visibilitychange", onVisibility);

    return () => {
      unmounted = true;
      clearInterval(poll);
      document.removeEventListener("visibilitychange", onVisibility);
      ends.forEach((end) => end());
    };
  }, []);

  const update = useCallback<UpdateSettings>(async (patch) => {
    const current = settingsRef.current;
    if (!current) return;
    const merged = { ...current, ...patch };
    setSettings(merged);
    await api.saveSettings(merged).catch(() => {});
  }, []);

  const headerText = hotkeyError ?? statusLabel(status);

  if (!platform || !settings) {
    return (
      <div class="startup">
        {loadError === undefined ? (
          <p>Starter Murla…</p>
        ) : (
          <>
            <p>Murla svarer ikke.</p>
            <p class="hint">
              Innstillingene kunne ikke hentes fra appen. Start Murla på nytt, eller last vinduet på nytt.
            </p>
            <button type="button" class="button" onClick={() => location.reload()}>
              Last på nytt
            </button>
            <p class="hint faint">{loadError}</p>
          </>
        )}
      </div>
    );
  }

  if (!settings.onboarded) {
    return (
      <Onboarding
        platform={platform}
        settings={settings}
        permissions={permissions}
        hasHistory={history.length > 0}
        update={update}
      />
    );
  }

  return (
    <div class="app">
      <nav class="sidebar" aria-label="Sider">
        {PAGES.map((p, i) => (
          <Fragment key={p.id}>
            {i === 1 && <div class="nav-gap" />}
            <button
              type="button"
              class={p.id === page ? "nav-item active" : "nav-item"}
              aria-current={p.id === page ? "page" : undefined}
              onClick={() => setPage(p.id)}
            >
              <span class="tile" style={{ background: p.tile }}>
                <PageIcon path={p.icon} />
              </span>
              <span class="nav-label">{p.label}</span>
            </button>
          </Fragment>
        ))}
        <div class="sidebar-footer" title={`${platform.os} · ${platform.gpu_backend}`}>
          Murla {platform.version}
        </div>
      </nav>
      <div class="content">
        <header class="content-header">
          <h1>{PAGE_TITLES[page]}</h1>
          <div class="status-pill">
            <span class={`status-dot status-${status.kind}`} />
            {/* One line: a long text ends in an ellipsis here, and is shown whole as its tooltip
                and on the overview. Announced, though not at every percent of a download. */}
            <span
              class="status-text-line"
              role="status"
              aria-busy={status.kind === "downloading" ? "true" : "false"}
              title={headerText}
            >
              {headerText}
            </span>
            {status.kind === "error" && (
              <button type="button" class="button small ghost" onClick={() => api.retrySetup().catch(() => {})}>
                Prøv igjen
              </button>
            )}
          </div>
        </header>
        {page === "overview" && (
          <OverviewPage
            status={status}
            hotkeyLabel={optionLabel(platform.hotkeys, settings.hotkey)}
            hotkeyError={hotkeyError}
            stats={stats}
          />
        )}
        {page === "general" && (
          <GeneralPage platform={platform} settings={settings} update={update} gpuFallback={gpuFallback} />
        )}
        {page === "vocabulary" && <VocabularyPage settings={settings} update={update} />}
        {page === "history" && <HistoryPage entries={history} onCleared={() => reloadHistory().catch(() => {})} />}
        {page === "permissions" && <PermissionsPage platform={platform} permissions={permissions} />}
      </div>
    </div>
  );
}
