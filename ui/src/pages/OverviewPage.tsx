import { api } from "../api";
import { Kbd, Page, Switch } from "../components";
import { NBSP, formatMinutes, formatNumber, lastDays, weekdayLabel } from "../format";
import { statusLabel } from "../status";
import type { DayStats, Stats, Status } from "../types";

export const TYPING_WORDS_PER_MINUTE = 40;
export const ACTIVITY_DAYS = 14;
export const ACTIVITY_BAR_MAX_PX = 56;

export function OverviewPage(props: {
  status: Status;
  hotkeyLabel: string;
  hotkeyError?: string | null;
  stats: Stats;
}) {
  const { status, stats, hotkeyError } = props;
  const paused = status.kind === "paused";
  // Without the keyboard hook nothing can start, so a pause would mean nothing; one from before
  // can still be ended.
  const canPause = (status.kind === "idle" && !hotkeyError) || paused;
  const minutesSpoken = (stats.audio_seconds ?? 0) / 60;
  const wordsPerMinute = minutesSpoken === 0 ? 0 : stats.words / minutesSpoken;
  const wordsPerDictation = stats.dictations === 0 ? 0 : stats.words / stats.dictations;
  const minutesSaved = Math.max(0, stats.words / TYPING_WORDS_PER_MINUTE - minutesSpoken);

  return (
    <Page title="Oversikt">
      <section class="card status-card">
        <span class={`status-dot status-${hotkeyError ? "error" : status.kind}`} />
        <div class="status-text">
          <strong>{hotkeyError ?? statusLabel(status)}</strong>
          {hotkeyError ? (
            <span class="hint">Diktering er av til Murla startes på nytt.</span>
          ) : paused ? (
            <span class="hint">Hurtigtasten gjør ingenting til du fortsetter.</span>
          ) : (
            <span class="hint">
              Hold <Kbd>{props.hotkeyLabel}</Kbd> og murla.
            </span>
          )}
        </div>
        <div class="switch-row">
          <span>Pause</span>
          <Switch
            label="Pause lytting"
            on={paused}
            disabled={!canPause}
            onChange={(on) => api.setPaused(on).catch(() => {})}
          />
        </div>
      </section>
      <div class="stat-grid">
        <StatTile value={formatNumber(Math.round(wordsPerMinute))} label="ord i minuttet" />
        <StatTile value={formatNumber(stats.words)} label="ord skrevet" />
        <StatTile value={formatMinutes(minutesSpoken)} label="murlaet" />
        <StatTile value={formatMinutes(minutesSaved)} label="spart mot tasting" />
      </div>
      <ActivityChart days={stats.days} />
      <p class="hint">
        {`${formatNumber(stats.dictations)} dikteringer, ${formatNumber(Math.round(wordsPerDictation))} ord i snitt ` +
          `per diktering. Tid spart regnes mot ${TYPING_WORDS_PER_MINUTE} ord i minuttet på tastaturet.`}
      </p>
    </Page>
  );
}

function StatTile(props: { value: string; label: string }) {
  return (
    <div class="stat">
      <div class="stat-value">{props.value}</div>
      <div class="stat-label">{props.label}</div>
    </div>
  );
}

export function ActivityChart(props: { days: Record<string, DayStats> }) {
  const keys = lastDays(ACTIVITY_DAYS);
  const values = keys.map((k) => props.days[k]?.words ?? 0);
  const max = Math.max(1, ...values);
  const total = values.reduce((a, b) => a + b, 0);
  const last = keys.length - 1;
  return (
    <section class="activity" aria-label="Ord per dag de siste to ukene">
      <div class="activity-head">
        <strong>Siste {ACTIVITY_DAYS} dager</strong>
        <span class="hint">{`${formatNumber(total)}${NBSP}ord`}</span>
      </div>
      <div class="activity-bars">
        {keys.map((k, i) => (
          <div
            key={k}
            class={"activity-bar" + (values[i] === 0 ? " empty" : "") + (i === last ? " today" : "")}
            style={{ height: `${Math.max(3, Math.round((values[i] / max) * ACTIVITY_BAR_MAX_PX))}px` }}
            title={`${k}: ${formatNumber(values[i])} ord`}
          />
        ))}
      </div>
      <div class="activity-labels">
        {keys.map((k) => (
          <span key={k}>{weekdayLabel(k)}</span>
        ))}
      </div>
    </section>
  );
}
