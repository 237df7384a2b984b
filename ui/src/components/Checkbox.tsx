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
        <RadixCheckbox.Indicator className="checkbox__mark">
          <Icon name="check" size={13} stroke={2.4} />
        </RadixCheckbox.Indicator>
      </RadixCheckbox.Root>
      <label className="checkbox__label" htmlFor={id}>
        {label}
        {hint && <span className="checkbox__hint">{hint}</span>}
      </label>
    </div>
  );
}
