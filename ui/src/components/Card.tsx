import type { ReactNode } from "react";

export interface CardProps {
  title?: ReactNode;
  /** A line under the title. */
  subtitle?: ReactNode;
  /** Buttons at the right of the title. */
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
  testId?: string;
  /** The heading level of the title (3 by default). */
  level?: 2 | 3 | 4;
  highlighted?: boolean;
}

export function Card({ title, subtitle, actions, children, className, testId, level = 3, highlighted }: CardProps) {
  const Heading = `h${level}` as "h2" | "h3" | "h4";
  return (
    <section className={`card${highlighted ? " is-highlighted" : ""}${className ? ` ${className}` : ""}`} data-testid={testId}>
      {(title || actions) && (
        <header className="card__head">
          <div className="card__titles">
            {title && <Heading className="card__title">{title}</Heading>}
            {subtitle && <p className="card__subtitle">{subtitle}</p>}
          </div>
          {actions && <div className="card__actions">{actions}</div>}
        </header>
      )}
      {children}
    </section>
  );
}
