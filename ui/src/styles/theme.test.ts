import { describe, expect, it } from "vitest";
import theme from "./theme.css?raw";

// The custom properties of one rule of the theme file, as written.
function block(selector: string): Record<string, string> {
  const start = theme.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no rule ${selector}`);
  const body = theme.slice(theme.indexOf("{", start) + 1, theme.indexOf("}", start)).replace(/\/\*[\s\S]*?\*\//g, "");
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1]!, m[2]!.trim()]));
}

// A theme replaces the base's entries; var() names another entry.
function palette(name: string): (token: string) => string {
  const tokens = { ...block(":root"), ...block(`html[data-theme="${name}"]`) };
  const resolve = (token: string): string => {
    const value = tokens[token];
    if (value === undefined) throw new Error(`no --${token}`);
    const named = /^var\(--([\w-]+)\)$/.exec(value);
    return named ? resolve(named[1]!) : value;
  };
  return resolve;
}

function luminance(hex: string): number {
  const digits = hex.replace("#", "");
  const full = digits.length === 3 ? [...digits].map((d) => d + d).join("") : digits;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16) / 255).map(
    (c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light! + 0.05) / (dark! + 0.05);
}

const SECONDARY = ["text-muted", "text-subtle"];
const BACKGROUNDS = ["bg", "content", "surface", "surface-muted", "sidebar", "raised", "primary-soft", "success-soft", "warning-soft", "danger-soft"];

// Every pair of secondary text and background below the ratio, with the ratio rounded.
function below(name: string, ratio: number): string[] {
  const colour = palette(name);
  return SECONDARY.flatMap((text) => BACKGROUNDS.map((bg) => [text, bg, contrast(colour(text), colour(bg))] as const))
    .filter(([, , value]) => value < ratio)
    .map(([text, bg, value]) => `${text} on ${bg}: ${value.toFixed(2)}`);
}

describe("the high-contrast theme", () => {
  it("measures contrast as the usual formula does", () => {
    expect(contrast("#000", "#fff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });

  it("gives secondary text at least 7:1 against every background", () => {
    expect(below("contrast", 7)).toEqual([]);
  });

  it("gives body text and the primary button's label at least 7:1", () => {
    const colour = palette("contrast");
    for (const bg of BACKGROUNDS) expect(contrast(colour("text"), colour(bg)), bg).toBeGreaterThanOrEqual(7);
    expect(contrast("#ffffff", colour("primary"))).toBeGreaterThanOrEqual(7);
  });
});
