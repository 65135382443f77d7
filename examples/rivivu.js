// The calls a page makes to the Rivivu Quibel agent on this computer, and the diagnosis that tells
// the user what is wrong when they fail. Plain fetch(), no library: copy this file into your page
// as it is.
//
// The agent listens on http://127.0.0.1:47823 and answers only two origins: the page's own
// https origin and http://localhost:8765 (for development). From any other origin the browser
// refuses the answers, so estado() and leer() reject with a TypeError; they reject the same way
// when the browser blocks the page from reaching this computer, or when the agent is not running.
// diagnosticar() tells these apart.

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

// ---------------------------------------------------------------------------------------------
// Diagnosis

// The browser's local-network permission for this page: "granted", "denied" or "prompt" (not asked
// yet, or the prompt was closed without an answer), or "unknown" when the browser knows no such
// permission. Current Chrome calls it "loopback-network" (for 127.0.0.1); earlier builds had one
// permission for every local address, "local-network-access".
export async function permisoLocal() {
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // this browser does not know that name
    }
  }
  return "unknown";
}

// A page served from this computer reaches the agent without any permission.
const PAGINA_LOCAL = ["localhost", "127.0.0.1", "[::1]"].includes(globalThis.location?.hostname);

// Every probe gives up after this long, so that an agent that accepts and never answers still
// yields a diagnosis.
const PLAZO_MS = 4000;
const conPlazo = () => (AbortSignal.timeout ? { signal: AbortSignal.timeout(PLAZO_MS) } : {});

// Whether anything answers on the agent's address at all. A no-cors request needs no CORS headers:
// it resolves (with an opaque response) as soon as something answers, also when the agent refuses
// this page's origin, and it rejects only when nothing answers or the browser blocks it.
async function alcanzable() {
  try {
    await fetch(`${AGENTE}/estado`, { mode: "no-cors", cache: "no-store", ...LOOPBACK, ...conPlazo() });
    return true;
  } catch {
    return false;
  }
}

export const SITUACIONES = {
  funciona: {
    mensaje: "El agente Rivivu Quibel está funcionando en esta computadora.",  // with its version, below
    accion: "Enchufá el medidor y ponelo en modo Lnk para leerlo.",
  },
  permiso_pendiente: {
    mensaje: "Esta página todavía no tiene permiso del navegador para hablar con el agente Rivivu Quibel de tu computadora.",
    accion: "Cuando el navegador te pregunte si esta página puede conectarse con los dispositivos y las apps de tu red local, elegí «Permitir».",
  },
  permiso_denegado: {
    mensaje: "El navegador bloqueó a esta página el acceso al agente Rivivu Quibel de tu computadora.",
    accion: "Volvé a permitirlo en la configuración del sitio y recargá la página.",
  },
  sin_agente: {
    mensaje: "El agente Rivivu Quibel no responde en esta computadora.",
    accion: "Abrilo desde el menú de aplicaciones; si no lo tenés, instalalo. Después volvé a intentar.",
  },
  origen_rechazado: {
    mensaje: "El agente Rivivu Quibel está funcionando, pero no atiende a esta dirección de la página.",
    accion: "Abrí la página desde el menú del agente, que la abre en su dirección correcta.",
  },
};

function resultado(situacion, permiso, extra = {}) {
  return { situacion, ...SITUACIONES[situacion], permiso, ...extra };
}

// What stands between this page and the agent, as one of the situations above:
// -> { situacion, mensaje, accion, permiso, estado? }
//    situacion  "funciona" | "permiso_pendiente" | "permiso_denegado" | "sin_agente" | "origen_rechazado"
//    mensaje, accion  texts for the user: what is wrong, and what to do
//    permiso    the browser's local-network permission (see permisoLocal)
//    estado     with "funciona": the answer of GET /estado (version, estado, mensaje, …)
// While the permission is still to be asked, the diagnosis sends nothing (a request would make the
// browser show its prompt) unless `preguntar` is true: call it so from a click, when the user
// expects the browser to ask.
export async function diagnosticar({ preguntar = false } = {}) {
  const controlado = !PAGINA_LOCAL;
  let permiso = await permisoLocal();
  if (controlado && permiso === "denied") return resultado("permiso_denegado", permiso);
  if (controlado && permiso === "prompt" && !preguntar) return resultado("permiso_pendiente", permiso);

  try {
    const respuesta = await fetch(`${AGENTE}/estado`, { cache: "no-store", ...LOOPBACK, ...conPlazo() });
    const cuerpo = await respuesta.json();
    if (cuerpo.ok) {
      return resultado("funciona", permiso, {
        mensaje: `El agente Rivivu Quibel está funcionando en esta computadora (versión ${cuerpo.version}).`,
        estado: cuerpo,
      });
    }
  } catch {
    // blocked by the browser, refused by the agent, or nobody there: see below
  }

  if (controlado) {
    // The request may just have made the browser ask, and the user may have said no.
    permiso = await permisoLocal();
    if (permiso === "denied") return resultado("permiso_denegado", permiso);
    if (permiso === "prompt") return resultado("permiso_pendiente", permiso);
  }
  return resultado((await alcanzable()) ? "origen_rechazado" : "sin_agente", permiso);
}

// The records as hex text, 16 bytes a line.
export function hex(registros) {
  const lineas = [];
  for (let i = 0; i < registros.length; i += 16) {
    lineas.push(registros.slice(i, i + 16).map((b) => b.toString(16).padStart(2, "0")).join(" "));
  }
  return lineas.join("\n");
}
