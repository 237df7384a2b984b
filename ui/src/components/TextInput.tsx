import type { InputHTMLAttributes, Ref } from "react";
import { useFieldControl } from "./Field";

export interface TextInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "onChange" | "size"> {
  /** Left out, the field keeps its own text (from `defaultValue`) and reports each change. */
  value?: string;
  onChange: (value: string) => void;
  testId?: string;
  ref?: Ref<HTMLInputElement>;
}

/** A one-line text, number, date or time field; inside a `Field` it takes that field's label. */
export function TextInput({ value, onChange, testId, className, id, type, ref, ...rest }: TextInputProps) {
  const field = useFieldControl(id);
  return (
    <input
      {...field}
      {...rest}
      ref={ref}
      type={type ?? "text"}
      className={`input${className ? ` ${className}` : ""}`}
      value={value}
      onChange={(event) => onChange(event.target.value)}
      data-testid={testId}
    />
  );
}
