import * as RadixCheckbox from "@radix-ui/react-checkbox";
import { useId, type ReactNode } from "react";
import { Icon } from "./Icon";

export interface CheckboxProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: ReactNode;
  /** A second line under the label. */
  hint?: ReactNode;
  disabled?: boolean;
  testId?: string;
  className?: string;
}

export function Checkbox({ checked, onChange, label, hint, disabled = false, testId, className }: CheckboxProps) {
  const id = useId();
  return (
    <div className={`checkbox${disabled ? " is-disabled" : ""}${className ? ` ${className}` : ""}`}>
      <RadixCheckbox.Root
        id={id}
        className="checkbox__box"
        checked={checked}
        disabled={disabled}
        onCheckedChange={(state) => onChange(state === true)}
        data-testid={testId}
      >
        {/* Radix's indicator carries an inline style, which the page's policy keeps out of the DOM. */}
        {checked && (
          <span className="checkbox__mark" aria-hidden="true">
            <Icon name="check" size={13} stroke={2.4} />
          </span>
        )}
      </RadixCheckbox.Root>
      <label className="checkbox__label" htmlFor={id}>
        {label}
        {hint && <span className="checkbox__hint">{hint}</span>}
      </label>
    </div>
  );
}
