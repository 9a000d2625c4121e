export type PageId = "overview" | "general" | "vocabulary" | "history" | "permissions";

export interface PageDef {
  id: PageId;
  label: string;
  tile: string;
  icon: string;
}

const GEAR =
  "M9.7 5.2l.4-2.6h3.8l.4 2.6.9.3 2.1-1.5 2.7 2.7-1.5 2.1.3.9 2.6.4v3.8l-2.6.4-.3.9 1.5 2.1-2.7 2.7-2.1-1.5-.9.3-.4 2.6h-3.8l-.4-2.6-.9-.3-2.1 1.5L4 17.3l1.5-2.1-.3-.9-2.6-.4v-3.8l2.6-.4.3-.9L4 6.7 6.7 4l2.1 1.5z" +
  "M15 12a3 3 0 1 1-6 0 3 3 0 0 1 6 0z";

export const PAGES: PageDef[] = [
  { id: "overview", label: "Oversikt", tile: "var(--tile-orange)", icon: "M3 12h4l3-7 4 14 3-7h4" },
  { id: "general", label: "Innstillinger", tile: "var(--tile-grey)", icon: GEAR },
  { id: "vocabulary", label: "Ordliste", tile: "var(--tile-blue)", icon: "M4 6h16M4 12h10M4 18h13" },
  {
    id: "history",
    label: "Historikk",
    tile: "var(--tile-purple)",
    icon: "M12 8v4l3 2M3.5 12a8.5 8.5 0 1 0 2.5-6L3 9",
  },
  {
    id: "permissions",
    label: "Tillatelser",
    tile: "var(--tile-green)",
    icon: "M12 3l7 3v5c0 5-3.5 8.5-7 10-3.5-1.5-7-5-7-10V6l7-3z",
  },
];

export const PAGE_TITLES: Record<PageId, string> = Object.fromEntries(
  PAGES.map((p) => [p.id, p.label]),
) as Record<PageId, string>;

export function isPage(value: unknown): value is PageId {
  return typeof value === "string" && PAGES.some((p) => p.id === value);
}

export function PageIcon(props: { path: string }) {
  return (
    <svg
      width="13"
      height="13"
      viewBox="0 0 24 24"
      fill="none"
      stroke="#fff"
      stroke-width="2.2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={props.path} />
    </svg>
  );
}
