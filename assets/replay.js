// "Simpan 30 detik terakhir" of the control and monitor pages: the build puts this file into
// both pages in place of their include line for it. The key R asks for it on either page.
const REPLAY_SAVED = "✓ Replay tersimpan: ";

// A plain press of R asks for the replay. A held key repeats: only its first press counts, or
// one long press would save a file per repeat. Ctrl/Alt/Meta+R belong to the browser (Ctrl+R
// reloads), and an R typed into a field is text.
function isReplayKey(event) {
  if (event.key !== "r" && event.key !== "R") return false;
  if (event.ctrlKey || event.altKey || event.metaKey || event.repeat) return false;
  const target = event.target;
  return !(target instanceof Element && (target.isContentEditable || target.closest("input, textarea, select")));
}

// Asks the program to save what it holds of the last 30 seconds. Resolves to the saved file's
// path relative to the base folder; rejects with the program's refusal text, or the browser's
// message when the program cannot be reached.
async function saveReplay() {
  const reply = await fetch("/action", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ action: "replay_save" }),
  });
  if (!reply.ok) throw new Error(await reply.text());
  const body = await reply.json();
  return body.file == null ? "" : String(body.file);
}
