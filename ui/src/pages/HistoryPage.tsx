import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { Page } from "../components";
import { lazy } from "../format";
import type { HistoryEntry } from "../types";

export const COPIED_MS = 1_500;

export function matchesSearch(entry: HistoryEntry, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return entry.formatted.toLowerCase().includes(q) || entry.raw.toLowerCase().includes(q);
}

export function HistoryPage(props: { entries: HistoryEntry[]; onCleared: () => void }) {
  const [search, setSearch] = useState("");
  const [confirming, setConfirming] = useState(false);

  if (props.entries.length === 0) {
    return (
      <Page title="Historikk">
        <p class="empty">Ingen dikteringer enda.</p>
      </Page>
    );
  }

  const clear = async () => {
    try {
      await api.clearHistory();
    } catch {
      return;
    }
    setConfirming(false);
    props.onCleared();
  };

  const shown = props.entries.filter((e) => matchesSearch(e, search));
  return (
    <Page title="Historikk">
      <div class="toolbar">
        <input
          type="search"
          class="input"
          placeholder="Søk i dikteringer"
          aria-label="Søk i dikteringer"
          value={search}
          onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
        />
        {confirming ? (
          <>
            <button type="button" class="button danger" onClick={clear}>
              Tøm alt
            </button>
            <button type="button" class="button" onClick={() => setConfirming(false)}>
              Avbryt
            </button>
          </>
        ) : (
          <button type="button" class="button" onClick={() => setConfirming(true)}>
            Tøm
          </button>
        )}
      </div>
      {shown.length === 0 ? (
        <p class="empty">Ingen treff.</p>
      ) : (
        <ul class="history">
          {shown.map((e) => (
            <HistoryItem key={e.id} entry={e} />
          ))}
        </ul>
      )}
    </Page>
  );
}

const dateFormat = lazy(() => new Intl.DateTimeFormat("nb-NO", { dateStyle: "short", timeStyle: "short" }));

export function formatEntryDate(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : dateFormat().format(d);
}

export function formatAudioSeconds(seconds: number | null): string {
  return `${(seconds ?? 0).toFixed(1)} s lyd`;
}

function HistoryItem(props: { entry: HistoryEntry }) {
  const e = props.entry;
  const [showRaw, setShowRaw] = useState(false);
  const differs = e.raw !== e.formatted;
  return (
    <li>
      <div class="history-text">{e.formatted}</div>
      {differs && showRaw && (
        <div class="history-raw">
          <span class="history-raw-label">Rå</span>
          {e.raw}
        </div>
      )}
      <div class="history-meta">
        <span>{formatEntryDate(e.date)}</span>
        <span>{formatAudioSeconds(e.audio_seconds)}</span>
        <span>{e.transcribe_ms} ms tale</span>
        <span>{e.format_ms} ms tekst</span>
        <span class="actions">
          {differs && (
            <button type="button" class="button small ghost" onClick={() => setShowRaw(!showRaw)}>
              {showRaw ? "Skjul råtekst" : "Vis råtekst"}
            </button>
          )}
          <CopyButton text={e.formatted} />
        </span>
      </div>
    </li>
  );
}

export function CopyButton(props: { text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <>
      <button type="button" class="button small" onClick={copy}>
        {copied ? "Kopiert" : "Kopier"}
      </button>
      {/* A changed button text is not announced; this is. */}
      <span class="sr-only" role="status">
        {copied ? "Kopiert" : ""}
      </span>
    </>
  );
}
