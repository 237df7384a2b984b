import type { ReactNode } from "react";
import { Button } from "./Button";
import { Icon, type IconName } from "./Icon";

export interface EmptyStateProps {
  title: ReactNode;
  description?: ReactNode;
  action?: { label: ReactNode; onClick: () => void };
  compact?: boolean;
  icon?: IconName;
  testId?: string;
}

export function EmptyState({ title, description, action, compact = false, icon = "sparkles", testId }: EmptyStateProps) {
  return (
    <div className={`empty-state${compact ? " empty-state--compact" : ""}`} data-testid={testId}>
      {!compact && <span className="empty-state__sign" aria-hidden="true"><Icon name={icon} size={22} /></span>}
      <p className="empty-state__title">{title}</p>
      {description && <p className="empty-state__text">{description}</p>}
      {action && (
        <Button kind="secondary" onClick={action.onClick}>
          {action.label}
        </Button>
      )}
    </div>
  );
}
