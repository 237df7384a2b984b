import type { Ref, SelectHTMLAttributes } from "react";
import { useFieldControl } from "./Field";
import { Icon } from "./Icon";

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export interface SelectProps extends Omit<SelectHTMLAttributes<HTMLSelectElement>, "onChange" | "value" | "children"> {
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
  testId?: string;
  ref?: Ref<HTMLSelectElement>;
}

// The platform's own list keeps type-ahead, arrow keys and screen readers; only the closed box is ours.
// (A scripted list box would need an inline <style> element that the page's policy refuses.)
export function Select({ value, options, onChange, testId, className, id, ref, ...rest }: SelectProps) {
  const field = useFieldControl(id);
  return (
    <span className={`select${className ? ` ${className}` : ""}`}>
      <select
        {...field}
        {...rest}
        ref={ref}
        className="select__control"
        value={value}
        onChange={(event) => onChange(event.target.value)}
        data-testid={testId}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value} disabled={option.disabled}>
            {option.label}
          </option>
        ))}
      </select>
      <span className="select__chevron" aria-hidden="true">
        <Icon name="chevron-down" size={15} />
      </span>
    </span>
  );
}
