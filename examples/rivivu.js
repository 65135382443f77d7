// The two calls a page makes to the Rivivu Quibel agent on this computer. Plain fetch(), no
// library: copy this file into your page as it is.
//
// The agent listens on http://127.0.0.1:47823 and answers only two origins: the page's own
// https origin and http://localhost:8765 (for development). From any other origin the browser
// refuses the answers, so these calls reject with a TypeError.

export const AGENTE = "http://127.0.0.1:47823";

// Chrome asks the user once per site before a public https page may reach this computer's own
// addresses ("local network access"). Saying so in advance is harmless elsewhere.
const LOOPBACK = { targetAddressSpace: "loopback" };

// GET /estado: the agent's state, at once.
// -> { ok: true, version, estado: "esperando"|"leyendo"|"listo"|"error", mensaje, conectado, disponible }
export async function estado() {
  const respuesta = await fetch(`${AGENTE}/estado`, { cache: "no-store", ...LOOPBACK });
  return respuesta.json();
}

// POST /leer: waits up to `esperar` seconds (1 to 120) for a reading and hands it out once.
// -> { ok: true, serie, registros: [bytes 0..255], leido: "YYYY-MM-DDThh:mm:ssZ" }
//    { ok: false, error: "sin_medidor" } when no reading came in time
//    { ok: false, error: "<texto>" } when the meter failed in another way
// The JSON Content-Type makes the browser send a CORS preflight (OPTIONS) first; the agent
// answers it for the allowed origins.
export async function leer(esperar = 30) {
  const respuesta = await fetch(`${AGENTE}/leer`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ esperar }),
    cache: "no-store",
    ...LOOPBACK,
  });
  return respuesta.json();
}

// The records as hex text, 16 bytes a line.
export function hex(registros) {
  const lineas = [];
  for (let i = 0; i < registros.length; i += 16) {
    lineas.push(registros.slice(i, i + 16).map((b) => b.toString(16).padStart(2, "0")).join(" "));
  }
  return lineas.join("\n");
}
