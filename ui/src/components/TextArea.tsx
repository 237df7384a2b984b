import type { Ref, TextareaHTMLAttributes } from "react";
import { useFieldControl } from "./Field";

export interface TextAreaProps extends Omit<TextareaHTMLAttributes<HTMLTextAreaElement>, "onChange"> {
  /** Left out, the field keeps its own text (from `defaultValue`) and reports each change. */
  value?: string;
  onChange: (value: string) => void;
  testId?: string;
  ref?: Ref<HTMLTextAreaElement>;
}

/** A text of several lines; fills its column and grows by hand. */
export function TextArea({ value, onChange, testId, className, id, rows, ref, ...rest }: TextAreaProps) {
  const field = useFieldControl(id);
  return (
    <textarea
      {...field}
      {...rest}
      ref={ref}
      rows={rows ?? 3}
      className={`input input--area${className ? ` ${className}` : ""}`}
      value={value}
      onChange={(event) => onChange(event.target.value)}
      data-testid={testId}
    />
  );
}
