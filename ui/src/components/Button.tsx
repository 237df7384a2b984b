import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";
import { Icon, type IconName } from "./Icon";

export type ButtonKind = "primary" | "secondary" | "quiet" | "danger";
/** The older name of `quiet` is still accepted. */
export type ButtonVariant = ButtonKind | "ghost";
export type ButtonSize = "s" | "m";

export interface ButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "children"> {
  kind?: ButtonVariant;
  /** Same as `kind`; kept for the callers written before it. */
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** An icon before the label; alone (with `aria-label`) it makes an icon-only button. */
  icon?: IconName;
  loading?: boolean;
  testId?: string;
  children?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

export function button_class(kind: ButtonVariant = "primary", size: ButtonSize = "m", icon_only = false): string {
  const look = kind === "ghost" ? "quiet" : kind;
  return ["btn", `btn--${look}`, size === "s" ? "btn--s" : "", icon_only ? "btn--icon" : ""].filter(Boolean).join(" ");
}

export function Button({ kind, variant, size = "m", icon, loading = false, disabled, testId, className, children, type, ...rest }: ButtonProps) {
  const icon_only = !!icon && (children === undefined || children === null || children === false);
  const classes = [button_class(kind ?? variant ?? "primary", size, icon_only), loading ? "is-loading" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button
      {...rest}
      type={type ?? "button"}
      className={classes}
      disabled={disabled || loading}
      aria-busy={loading || undefined}
      title={rest.title ?? (icon_only ? rest["aria-label"] : undefined)}
      data-testid={testId}
    >
      {loading ? <span className="spinner" aria-hidden="true" /> : icon && <Icon name={icon} size={size === "s" ? 15 : 17} />}
      {children}
    </button>
  );
}
