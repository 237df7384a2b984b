import type { ReactNode } from "react";

export interface ListRowProps {
  title: ReactNode;
  /** The second line: dates, owners, counts. */
  meta?: ReactNode;
  /** Buttons at the row's end. */
  actions?: ReactNode;
  /** Text or controls under the second line. */
  children?: ReactNode;
  /** The row as a whole opens or selects something. */
  onClick?: () => void;
  selected?: boolean;
  highlighted?: boolean;
  /** Dimmed and without its actions' emphasis. */
  muted?: boolean;
  testId?: string;
  className?: string;
  label?: string;
}

export function ListRow({ title, meta, actions, children, onClick, selected, highlighted, muted, testId, className, label }: ListRowProps) {
  const classes = [
    "list-row",
    onClick ? "list-row--button" : "",
    selected ? "is-selected" : "",
    highlighted ? "is-highlighted" : "",
    muted ? "is-muted" : "",
    className ?? "",
  ].filter(Boolean).join(" ");
  const body = (
    <>
      <span className="list-row__title">{title}</span>
      {meta && <span className="list-row__meta">{meta}</span>}
    </>
  );
  return (
    <div className={classes} data-testid={testId}>
      <div className="list-row__main">
        {onClick ? (
          <button type="button" className="list-row__hit" onClick={onClick} aria-pressed={selected} aria-label={label}>
            {body}
          </button>
        ) : (
          body
        )}
        {children && <div className="list-row__body">{children}</div>}
      </div>
      {actions && <div className="list-row__actions">{actions}</div>}
    </div>
  );
}
