// The wire names of the back end's job kinds, read from the kind table of src/jobs/job_request.cpp
// when the page is built: each row starts `{"wire_name", "RecordName", …`.
export function job_kinds_of(cpp: string): string[] {
  const table = /\bkinds\{\{([\s\S]*?)\n\}\};/.exec(cpp)?.[1];
  const kinds = table ? [...table.matchAll(/^\s*\{"([a-z_]+)", "[A-Za-z]+",/gm)].map((row) => row[1]!) : [];
  if (kinds.length === 0) throw new Error("no job kinds found in the back end's job table");
  return kinds;
}
