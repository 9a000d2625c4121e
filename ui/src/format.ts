// Made on first use: building a locale's formatter is slow and the start-up view needs none.
export function lazy<T>(make: () => T): () => T {
  let value: T | undefined;
  return () => (value ??= make());
}

const numberFormat = lazy(() => new Intl.NumberFormat("nb-NO"));
const hoursFormat = lazy(() => new Intl.NumberFormat("nb-NO", { maximumFractionDigits: 1 }));

export function formatNumber(n: number): string {
  return numberFormat().format(n);
}

// A value and its unit are joined by a no-break space, so a narrow column never parts them.
export const NBSP = "\u00a0";

export function formatMinutes(minutes: number): string {
  if (minutes >= 90) return `${hoursFormat().format(minutes / 60)}${NBSP}t`;
  return `${Math.round(minutes)}${NBSP}min`;
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

export function dateKey(d: Date): string {
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Built from the calendar date, not by subtracting 24 h steps: a day with a clock change is 23
// or 25 hours long.
export function lastDays(n: number, now: Date = new Date()): string[] {
  const keys: string[] = [];
  for (let i = n - 1; i >= 0; i--) {
    keys.push(dateKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - i, 12)));
  }
  return keys;
}

export const WEEKDAY_LABELS = ["sø", "ma", "ti", "on", "to", "fr", "lø"];

export function weekdayLabel(key: string): string {
  const [y, m, d] = key.split("-").map(Number);
  return WEEKDAY_LABELS[new Date(y, m - 1, d, 12).getDay()];
}
