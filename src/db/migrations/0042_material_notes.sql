-- The code and values of a material's note, beside its text in kol_materials.error, so the
-- page can word the note in its own language. Local only: peers of older builds read the
-- synced row as it was. A row whose text is no longer the material's note (a peer's note
-- arrived since) names nothing.
CREATE TABLE material_notes (
  material_id INTEGER PRIMARY KEY REFERENCES kol_materials(id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  params TEXT NOT NULL,
  text TEXT NOT NULL
);
