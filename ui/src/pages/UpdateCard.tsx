import { useEffect, useRef, useState } from "preact/hooks";
import { api, subscribe } from "../api";
import { Card } from "../components";
import type { UpdateInfo } from "../types";

export const RECHECK_INTERVAL_MS = 60_000;

export const KNOWN_UPDATE_ERRORS = [
  "Oppdateringstilstanden er ikke registrert.",
  "Murla er ikke klar.",
  "Murla er opptatt. Prøv igjen når statusen er «Klar».",
  "Ingen oppdatering er klar.",
  "En oppdatering installeres allerede.",
  "Oppdateringstjenesten er feil konfigurert. Dette skyldes ikke nettverket ditt.",
  "Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.",
  // What stopped an install.
  "Oppdateringen ble avvist fordi signaturen ikke stemmer. Ingenting er endret.",
  "Oppdateringen ble avvist fordi innholdet i pakken ikke stemmer. Ingenting er endret.",
  "Oppdateringen ble avvist fordi Murla-mappen er endret. Ingenting er endret.",
  "Oppdateringen kunne ikke lastes ned. Sjekk at du er på nett og prøv igjen.",
  "Oppdateringsserveren sendte ikke pakken. Prøv igjen senere.",
  "Oppdateringen kunne ikke lagres på disken. Ingenting er endret.",
  "Oppdateringen kunne ikke installeres. Ingenting er endret.",
  "Oppdateringen feilet. Start Murla på nytt.",
];

const OFFLINE_TEXT = "Fant ikke oppdateringer. Sjekk at du er på nett og prøv igjen.";
export const INSTALL_FAILED_TEXT = "Oppdateringen kunne ikke installeres.";

// A text of the program's own is shown as it is; anything else is logged, and the card says
// what was being done: a check points at the network, an install does not.
export function updateErrorText(error: unknown, fallback = OFFLINE_TEXT): string {
  const text = String(error);
  if (KNOWN_UPDATE_ERRORS.includes(text)) return text;
  console.error("update check/install failed:", error);
  return fallback;
}

type Phase = "idle" | "checking" | "uptodate" | "failed" | "installing";

// `reveal` changes each time the card is asked for (the tray's update item): it is scrolled into
// view, title first.
export function UpdateCard(props: { os: string; version: string; reveal?: number }) {
  const [info, setInfo] = useState<UpdateInfo>({ current: props.version, available: null });
  const [phase, setPhase] = useState<Phase>("idle");
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string>();
  const checking = useRef(false);
  // A check while an install runs would take the install's button and progress away.
  const installing = useRef(false);
  const lastCheckEnded = useRef(0);
  const gone = useRef(false);
  const title = useRef<HTMLHeadingElement>(null);
  // Set when the card is asked for while a check is ahead: its answer can make the card taller.
  const following = useRef(false);
  const reveal = () => title.current?.scrollIntoView?.({ block: "start" });

  const check = async () => {
    if (checking.current || installing.current) return;
    checking.current = true;
    setPhase("checking");
    setError(undefined);
    try {
      const result = await api.checkUpdate();
      if (gone.current) return;
      setInfo(result);
      setPhase(result.available ? "idle" : "uptodate");
    } catch (err) {
      if (gone.current) return;
      setError(updateErrorText(err));
      setPhase("failed");
    } finally {
      lastCheckEnded.current = Date.now();
      checking.current = false;
    }
  };

  const install = async () => {
    installing.current = true;
    setPhase("installing");
    setProgress(0);
    setError(undefined);
    try {
      await api.installUpdate();
    } catch (err) {
      installing.current = false;
      if (gone.current) return;
      setError(updateErrorText(err, INSTALL_FAILED_TEXT));
      setPhase("failed");
    }
  };

  // An update offered by the background check is what the card shows from then on.
  const offered = (next: UpdateInfo) => {
    setInfo(next);
    if (next.available) setPhase((p) => (p === "uptodate" || p === "failed" ? "idle" : p));
  };

  useEffect(() => {
    gone.current = false;
    api.updateState().then(
      (state) => {
        if (gone.current) return;
        setInfo(state);
        void check();
      },
      () => {},
    );
    const ends = [
      subscribe(() => api.onUpdate(offered)),
      subscribe(() => api.onUpdateProgress((p) => setProgress(p ?? 0))),
    ];
    const onFocus = () => {
      if (Date.now() - lastCheckEnded.current >= RECHECK_INTERVAL_MS) void check();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      gone.current = true;
      window.removeEventListener("focus", onFocus);
      ends.forEach((end) => end());
    };
  }, []);

  const available = info.available;
  let hint: string;
  if (phase === "checking") hint = "Ser etter oppdatering…";
  else if (phase === "failed") hint = error ?? "";
  else if (available) hint = `Versjon ${available} er klar.`;
  // Nothing was asked: this copy is not one that can replace itself.
  else if (info.not_automatic) hint = info.not_automatic;
  else if (phase === "uptodate") hint = "Du har den nyeste versjonen.";
  else hint = "Murla ser etter oppdateringer i bakgrunnen.";

  useEffect(() => {
    if (!props.reveal) return;
    reveal();
    following.current = checking.current || lastCheckEnded.current === 0;
  }, [props.reveal]);
  // Effects can run late: what counts is the phase this render shows, not the refs.
  useEffect(() => {
    if (!following.current) return;
    reveal();
    if (phase !== "idle" && phase !== "checking") following.current = false;
  }, [hint, phase]);

  const busy = phase === "checking" || phase === "installing";
  const percent = Math.round(progress * 100);

  return (
    <Card title="Oppdatering" titleRef={title}>
      <div class="row">
        <span class="row-label">
          <span>Murla {info.current}</span>
          <span class="hint" role="status">
            {hint}
          </span>
        </span>
        {available ? (
          <button type="button" class="button primary" disabled={busy} onClick={install}>
            {phase === "installing" ? "Laster ned…" : `Oppdater til ${available}`}
          </button>
        ) : (
          <button type="button" class="button" disabled={busy} onClick={check}>
            Se etter oppdatering
          </button>
        )}
      </div>
      {phase === "installing" && (
        <div
          class={progress > 0 ? "update-progress" : "update-progress update-progress-indeterminate"}
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={progress > 0 ? percent : undefined}
          aria-label={available ? `Laster ned oppdatering til versjon ${available}` : "Laster ned oppdatering"}
        >
          <div class="update-progress-fill" style={progress > 0 ? { width: `${percent}%` } : undefined} />
        </div>
      )}
      {available && props.os === "Windows" && (
        <p class="hint">
          Windows kan vise en blå advarselsskjerm under installasjonen fordi appen ikke er signert. Velg «Mer
          informasjon» og deretter «Kjør likevel».
        </p>
      )}
    </Card>
  );
}
