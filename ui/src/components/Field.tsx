import { createContext, useContext, useId, type ReactNode } from "react";

interface FieldIds {
  id: string;
  described_by?: string;
  invalid: boolean;
}

const FieldContext = createContext<FieldIds | null>(null);

/** The id, description and validity a control inside a `Field` takes. */
export function useFieldControl(own_id?: string): { id?: string; "aria-describedby"?: string; "aria-invalid"?: true } {
  const field = useContext(FieldContext);
  if (!field) return { id: own_id };
  return { id: own_id ?? field.id, "aria-describedby": field.described_by, "aria-invalid": field.invalid || undefined };
}

export interface FieldProps {
  label: ReactNode;
  children: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  /** Marks the field as required with " *". */
  required?: boolean;
  className?: string;
  testId?: string;
}

/** A label above its control, and a hint or an error below it. */
export function Field({ label, children, hint, error, required = false, className, testId }: FieldProps) {
  const id = useId();
  const note = error || hint ? `${id}-note` : undefined;
  return (
    <FieldContext.Provider value={{ id: `${id}-control`, described_by: note, invalid: !!error }}>
      <div className={`field${className ? ` ${className}` : ""}`} data-testid={testId}>
        <label className="field__label" htmlFor={`${id}-control`}>
          {label}
          {required && <span aria-hidden="true"> *</span>}
        </label>
        {children}
        {error ? (
          <p id={note} className="field__error" role="alert">{error}</p>
        ) : hint ? (
          <p id={note} className="field__hint">{hint}</p>
        ) : null}
      </div>
    </FieldContext.Provider>
  );
}
