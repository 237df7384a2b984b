// Line icons drawn from a fixed table; outside text never reaches them.

type Shape = string | { cx: number; cy: number; r: number };

const ICONS = {
  dashboard: ["M4 4h7v7H4z", "M13 4h7v4h-7z", "M13 10h7v10h-7z", "M4 13h7v7H4z"],
  folder: ["M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"],
  work: ["M4 8h16v11H4z", "M9 8V5h6v3", "M4 13h16"],
  check: ["M5 12l4 4 10-10"],
  clock: [{ cx: 12, cy: 12, r: 9 }, "M12 7v5l3 2"],
  calendar: ["M4 6h16v14H4z", "M4 10h16", "M8 3v4", "M16 3v4"],
  inbox: ["M4 13l2-8h12l2 8v6H4z", "M4 13h5l1 2h4l1-2h5"],
  sparkles: ["M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z", "M19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8z"],
  review: ["M9 3h6v3H9z", "M7 4.5H5V21h14V4.5h-2", "M9 14l2 2 4-4"],
  settings: [{ cx: 12, cy: 12, r: 3 }, "M12 2v3", "M12 19v3", "M4.9 4.9L7 7", "M17 17l2.1 2.1", "M2 12h3", "M19 12h3", "M4.9 19.1L7 17", "M17 7l2.1-2.1"],
  search: [{ cx: 11, cy: 11, r: 7 }, "M20 20l-4-4"],
  languages: ["M4 5h8", "M8 3v2", "M6 5c0 4 2 7 5 8", "M10 5c0 4-2 7-5 8", "M13 20l4-9 4 9", "M14.5 17h5"],
  plus: ["M12 5v14", "M5 12h14"],
  "chevron-right": ["M9 6l6 6-6 6"],
  "chevron-down": ["M6 9l6 6 6-6"],
  close: ["M6 6l12 12", "M18 6L6 18"],
  file: ["M6 3h8l4 4v14H6z", "M14 3v4h4"],
  activity: ["M3 12h4l3-8 4 16 3-8h4"],
  capture: ["M4 20h4L19 9l-4-4L4 16z", "M13 7l4 4"],
  more: [{ cx: 5, cy: 12, r: 1 }, { cx: 12, cy: 12, r: 1 }, { cx: 19, cy: 12, r: 1 }],
  refresh: ["M20 11a8 8 0 1 0-2.3 5.7", "M20 4v7h-7"],
  copy: ["M9 9h11v11H9z", "M5 15H4V4h11v1"],
  menu: ["M4 6h16", "M4 12h16", "M4 18h16"],
  user: [{ cx: 12, cy: 8, r: 4 }, "M4 21c1-4 4-6 8-6s7 2 8 6"],
  archive: ["M3 4h18v4H3z", "M5 8v12h14V8", "M10 12h4"],
  edit: ["M4 20h4L20 8l-4-4L4 16z"],
  reports: ["M5 3h14v18H5z", "M9 8h6", "M9 12h6", "M9 16h4"],
} satisfies Record<string, Shape[]>;

export type IconName = keyof typeof ICONS;

export function Icon({ name, size = 18, stroke = 1.7 }: { name: IconName; size?: number; stroke?: number }) {
  const shapes: Shape[] = ICONS[name];
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {shapes.map((shape, i) =>
        typeof shape === "string" ? <path key={i} d={shape} /> : <circle key={i} cx={shape.cx} cy={shape.cy} r={shape.r} />,
      )}
    </svg>
  );
}
