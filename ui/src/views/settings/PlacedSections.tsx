// A section whose content belongs to its own subsystem; the page only places it.
export function PlacedSection({ id, title, hint }: { id: string; title: string; hint?: string }) {
  return (
    <section id={id} className="settings-section settings-section--placed">
      <h3>{title}</h3>
      {hint && <p className="hint">{hint}</p>}
    </section>
  );
}
