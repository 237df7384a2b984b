import * as RadixTabs from "@radix-ui/react-tabs";
import type { ReactNode } from "react";

export interface TabItem<K extends string = string> {
  value: K;
  label: ReactNode;
  testId?: string;
  disabled?: boolean;
}

export interface TabsProps<K extends string> {
  items: readonly TabItem<K>[];
  value: K;
  onChange: (value: K) => void;
  label: string;
  /** The active tab's panel. */
  children?: ReactNode;
  className?: string;
  testId?: string;
}

// Arrow keys, Home and End move between the tabs; the panel below is the view's own.
export function Tabs<K extends string>({ items, value, onChange, label, children, className, testId }: TabsProps<K>) {
  return (
    <RadixTabs.Root
      className={`tabset${className ? ` ${className}` : ""}`}
      value={value}
      onValueChange={(next) => onChange(next as K)}
      activationMode="automatic"
      data-testid={testId}
    >
      <RadixTabs.List className="tabset__list" aria-label={label}>
        {items.map((item) => (
          <RadixTabs.Trigger key={item.value} value={item.value} className="tabset__tab" disabled={item.disabled} data-testid={item.testId}>
            {item.label}
          </RadixTabs.Trigger>
        ))}
      </RadixTabs.List>
      {children !== undefined && (
        <div className="tabset__panel" role="tabpanel">
          {children}
        </div>
      )}
    </RadixTabs.Root>
  );
}
