import { Button } from "../../components/Button";
import {
  FONT_SCALES, THEMES, font_scale, set_font_scale, set_theme, theme,
} from "../../services/appearance";
import { useI18n } from "../../services/i18n";
import { useStore } from "../../services/store";

export function AppearanceSection() {
  const { t } = useI18n();
  const scale = useStore(font_scale);
  const colours = useStore(theme);
  return (
    <section id="appearance" className="settings-section">
      <h3>{t("appearance.title")}</h3>
      <p className="hint">{t("appearance.hint")}</p>
      <div className="choice-row" role="group" aria-label={t("appearance.fontSize")}>
        <strong>{t("appearance.fontSize")}</strong>
        <div className="choices">
          {FONT_SCALES.map((value) => (
            <Button
              key={value}
              kind="secondary"
              className={`choice${scale === value ? " is-active" : ""}`}
              aria-pressed={scale === value}
              testId={`scale-${value}`}
              onClick={() => set_font_scale(value)}
            >
              <span>{t(`appearance.${value}`)}</span>
              <span className={`sample sample--${value}`}>Aa</span>
            </Button>
          ))}
        </div>
      </div>
      <div className="choice-row" role="group" aria-label={t("appearance.theme")}>
        <strong>{t("appearance.theme")}</strong>
        <div className="choices">
          {THEMES.map((value) => (
            <Button
              key={value}
              kind="secondary"
              className={`choice${colours === value ? " is-active" : ""}`}
              aria-pressed={colours === value}
              testId={`theme-${value}`}
              onClick={() => set_theme(value)}
            >
              <span className={`swatch swatch--${value}`} aria-hidden="true" />
              <span>{t(`appearance.${value}`)}</span>
            </Button>
          ))}
        </div>
      </div>
    </section>
  );
}
