// The page's client of the Rivivu Quibel agent on this computer: its two calls, the diagnosis that
// tells the user what stands in the way and what to do, and a watch that reports the situation as
// it changes. One ES module without dependencies: a page loads it by its path
// (`import * as rivivu from "./rivivu/rivivu.js"`), a project installs the folder as a package
// (a bare `import "rivivu-quibel-cliente"` needs the page's bundler or an import map).
//
// The agent listens on http://127.0.0.1:47823 and answers only its page's https origin and the
// development origin. The browser asks the user once per site before a public page may reach
// this computer; each browser asks in its own words and keeps the answer in its own settings, so
// the texts that name them follow the browser the page runs in (Chrome, Edge, Firefox; neutral
// words for any other).
//
// Every failure is a RivivuError whose `codigo` is one of CODIGOS; nothing here rejects with the
// browser's bare TypeError, and no call stays pending without bound. Times are in seconds, as the
// agent's `esperar` is.

/** The client's own version (the package's). */
export const VERSION = "3.0.0";

/** Where the agent listens. */
export const AGENTE = "http://127.0.0.1:47823";

/** The oldest agent this client works with. An agent built without a version ("dev") satisfies it. */
export const VERSION_MINIMA = "1.0.0";

/**
 * Every `codigo` a RivivuError or a diagnosis can carry: the situations, then the failures of one call.
 * @typedef {"funciona" | "permiso_pendiente" | "permiso_sin_respuesta" | "permiso_denegado" | "bloqueado_por_marco"
 *   | "sin_agente" | "origen_rechazado" | "agente_colgado" | "version_vieja" | "desenchufado" | "esperando_lnk"
 *   | "ya_leido" | "sin_permiso_usb" | "medidor_ocupado" | "sin_lectura" | "cancelado" | "tiempo_agotado"} Codigo
 */

/**
 * The causes this client knows (GET /estado's `causa`).
 * @typedef {"desenchufado" | "leyendo" | "lista" | "ya_leido" | "esperando_lnk" | "sin_permiso" | "sin_regla"
 *   | "reenchufar" | "otra_sesion" | "ocupado" | "en_otra_sesion"} CausaConocida
 */

/**
 * The agent's word for why it is where it is (GET /estado's `causa`): one of the known words, or
 * a word of a newer agent, which a page treats as no trouble.
 * @typedef {CausaConocida | (string & {})} Causa
 */

/**
 * The answer of GET /estado.
 * @typedef {object} Estado
 * @property {true} ok
 * @property {string} version the agent's version ("dev" for a build without one)
 * @property {"esperando" | "leyendo" | "listo" | "error"} estado
 * @property {string} mensaje the agent's own state line
 * @property {boolean} conectado whether the meter is plugged in
 * @property {boolean} disponible whether a reading waits for the page
 * @property {Causa} [causa] absent from agents before the cause was added
 */

/**
 * One reading, as POST /leer hands it out.
 * @typedef {object} Lectura
 * @property {true} ok
 * @property {string} serie the meter's serial number (may be empty)
 * @property {number[]} registros the meter's raw record bytes, 0 to 255, end mark 0x03 0x04 included
 * @property {string} leido when it was read: YYYY-MM-DDThh:mm:ssZ
 */

/**
 * The browser's permission for this page to reach the agent, or "unknown" where the browser has none.
 * @typedef {"granted" | "denied" | "prompt" | "unknown"} Permiso
 */

/**
 * The browser the texts are written for: found by what the browser supports, "otro" for any other.
 * @typedef {"chrome" | "edge" | "firefox" | "otro"} Navegador
 */

/**
 * A text for the user: what is wrong (or going on), and what to do.
 * @typedef {{ mensaje: string, accion: string }} Texto
 */

/**
 * What stands between the page and the agent, ready to show.
 * @typedef {object} Situacion
 * @property {Codigo} situacion
 * @property {string} mensaje what is wrong (or what is going on), in Spanish
 * @property {string} accion what the user can do, in Spanish
 * @property {Permiso} permiso the browser's permission ("loopback-network")
 * @property {Navegador} navegador the browser the texts name
 * @property {Estado} [estado] the agent's answer, when it gave one
 * @property {Causa} [causa] the agent's cause, when it gave one
 * @property {string} [ajustes] for a denied permission: the address of the browser's settings
 *   that hold it (Chrome and Edge: the top-level site's; Firefox: its permissions), to paste into
 *   the address bar; absent for any other browser
 * @property {readonly string[]} [pasos] for a denied permission: the steps that allow the site again
 */

/** @type {readonly Codigo[]} */
export const CODIGOS = Object.freeze(["funciona", "permiso_pendiente", "permiso_sin_respuesta", "permiso_denegado",
  "bloqueado_por_marco", "sin_agente", "origen_rechazado", "agente_colgado", "version_vieja", "desenchufado",
  "esperando_lnk", "ya_leido", "sin_permiso_usb", "medidor_ocupado", "sin_lectura", "cancelado", "tiempo_agotado"]);

/** A failure of the client, with one of CODIGOS and its texts for the user. */
export class RivivuError extends Error {
  /**
   * The texts are those of `datos` or, without them, the module's neutral ones (TEXTOS).
   * @param {Codigo} codigo
   * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, permiso?: Permiso, cause?: unknown }} [datos]
   */
  constructor(codigo, datos = {}) {
    const textos = textosDe(codigo, "otro", {}, datos);
    super(textos.mensaje, datos.cause === undefined ? undefined : { cause: datos.cause });
    this.name = "RivivuError";
    /** @type {Codigo} */
    this.codigo = codigo;
    /** @type {string} */
    this.mensaje = textos.mensaje;
    /** @type {string} */
    this.accion = textos.accion;
    /** @type {Estado | undefined} */
    this.estado = datos.estado;
    /** @type {Causa | undefined} */
    this.causa = datos.causa;
    /** @type {Permiso | undefined} */
    this.permiso = datos.permiso;
  }
}

// ---------------------------------------------------------------------------------------------
// The texts. A browser's own words (its prompt, its settings) are written as it shows them in
// Spanish; the module's tables are frozen: a page sets texts of its own with crearCliente({ textos }).

/** @template T @param {T} o @returns {T} */
const congelar = (o) => {
  for (const v of Object.values(/** @type {object} */ (o))) if (v && typeof v === "object") congelar(v);
  return Object.freeze(o);
};

/**
 * Every code's text, in words that name no browser.
 * @type {Readonly<Record<Codigo, Readonly<Texto>>>}
 */
export const TEXTOS = congelar({
  funciona: {
    mensaje: "El agente Rivivu Quibel está funcionando en esta computadora.",
    accion: "Pedí la lectura cuando quieras.",
  },
  permiso_pendiente: {
    mensaje: "Esta página todavía no tiene permiso del navegador para hablar con el agente Rivivu Quibel de tu computadora.",
    accion: "Cuando el navegador te pregunte si esta página puede acceder a otras aplicaciones y servicios de este dispositivo, elegí «Permitir».",
  },
  permiso_sin_respuesta: {
    mensaje: "La pregunta del navegador se cerró sin respuesta, así que esta página todavía no puede hablar con el agente Rivivu Quibel.",
    accion: "Tocá otra vez «Leer el medidor» y, cuando el navegador te pregunte, elegí «Permitir».",
  },
  permiso_denegado: {
    mensaje: "El navegador le bloqueó a esta página el acceso a las aplicaciones de este dispositivo, que necesita para hablar con el agente Rivivu Quibel.",
    accion: "En los permisos de este sitio, en la configuración del navegador, permitile ese acceso y recargá la página.",
  },
  bloqueado_por_marco: {
    mensaje: "Esta página está dentro de otra que no la deja hablar con el agente Rivivu Quibel.",
    accion: "Abrila en una pestaña propia. La configuración del navegador no lo resuelve: quien publica la página que la contiene tiene que permitírselo.",
  },
  sin_agente: {
    mensaje: "El agente Rivivu Quibel no responde en esta computadora.",
    accion: "Abrilo desde el menú de aplicaciones; si no lo tenés, instalalo. Después volvé a intentar.",
  },
  origen_rechazado: {
    mensaje: "El agente Rivivu Quibel está funcionando, pero no atiende a esta dirección de la página.",
    accion: "Abrí la página desde el menú del agente, que la abre en su dirección correcta.",
  },
  agente_colgado: {
    mensaje: "El agente Rivivu Quibel está abierto, pero no contesta.",
    accion: "Cerralo y volvé a abrirlo desde el menú de aplicaciones; si no se cierra, reiniciá la sesión.",
  },
  version_vieja: {
    mensaje: "El agente Rivivu Quibel de esta computadora es demasiado viejo para esta página.",
    accion: "Instalá la versión nueva del agente y volvé a intentar.",
  },
  desenchufado: {
    mensaje: "El medidor no está enchufado.",
    accion: "Enchufá el medidor a la computadora con su cable USB.",
  },
  esperando_lnk: {
    mensaje: "Esperando que el medidor muestre Lnk…",
    accion: "Poné el medidor en modo Lnk: la lectura empieza sola.",
  },
  ya_leido: {
    mensaje: "Este medidor ya se leyó desde que se enchufó.",
    accion: "Para leerlo de nuevo, desenchufalo y volvé a enchufarlo.",
  },
  sin_permiso_usb: {
    mensaje: "El agente no tiene permiso para usar el medidor.",
    accion: "Instalá el paquete de Rivivu Quibel (trae la regla de udev que da el permiso), desenchufá el medidor y volvé a enchufarlo.",
  },
  medidor_ocupado: {
    mensaje: "Otro programa está usando el medidor.",
    accion: "Cerralo: el agente lee el medidor en cuanto queda libre.",
  },
  sin_lectura: {
    mensaje: "No llegó ninguna lectura a tiempo.",
    accion: "Enchufá el medidor, ponelo en modo Lnk y volvé a intentar.",
  },
  cancelado: {
    mensaje: "Se canceló el pedido al agente.",
    accion: "Volvé a intentar cuando quieras.",
  },
  tiempo_agotado: {
    mensaje: "El agente Rivivu Quibel no contestó a tiempo.",
    accion: "Volvé a intentar.",
  },
});

// Chrome's words in Spanish, as Chromium 156 shows them.
const CHROME_PREGUNTA = "Permiso para acceder a otros servicios y apps en este dispositivo";
const CHROME_PERMISO = "Apps en el dispositivo";
// Firefox's words in Spanish (Argentina), as Firefox ESR 153 shows them: its prompt ("… quiere
// acceder a otras aplicaciones y servicios en este dispositivo.", «Permitir» / «Bloquear») and the
// permission's line in the site's panel.
const FIREFOX_PREGUNTA = "quiere acceder a otras aplicaciones y servicios en este dispositivo";
const FIREFOX_PERMISO = "Acceder a este dispositivo";

/**
 * The texts that differ by browser: the permission's prompt, its denial, and, for a denial, the
 * steps that allow the site again (`pasos`). Chrome and Edge share Chromium's prompt; Edge names
 * its own panel.
 * @type {Readonly<Record<Exclude<Navegador, "otro">, Readonly<Partial<Record<Codigo, Readonly<Texto>>> & { red_local?: string, pasos: readonly string[] }>>>}
 */
export const TEXTOS_NAVEGADOR = congelar({
  chrome: {
    permiso_pendiente: {
      mensaje: TEXTOS.permiso_pendiente.mensaje,
      accion: `Cuando Chrome te pregunte «${CHROME_PREGUNTA}», elegí «Permitir».`,
    },
    permiso_sin_respuesta: {
      mensaje: "Se cerró la pregunta de Chrome sin respuesta, así que esta página todavía no puede hablar con el agente Rivivu Quibel.",
      accion: `Tocá otra vez «Leer el medidor» y, cuando Chrome te pregunte «${CHROME_PREGUNTA}», elegí «Permitir».`,
    },
    permiso_denegado: {
      mensaje: `Chrome le bloqueó a esta página el permiso «${CHROME_PERMISO}», que necesita para hablar con el agente Rivivu Quibel.`,
      accion: `En la configuración del sitio, poné «${CHROME_PERMISO}» en «Permitir» y recargá la página.`,
    },
    red_local: `Este sitio tiene permitida la «Red local», pero el agente Rivivu Quibel necesita «${CHROME_PERMISO}», que está bloqueado.`,
    pasos: [
      "Tocá el ícono que está a la izquierda de la dirección de la página («Ver la información del sitio»).",
      "Entrá en «Configuración de sitios».",
      `En «${CHROME_PERMISO}», elegí «Permitir».`,
      "Volvé a esta página y recargala.",
    ],
  },
  edge: {
    permiso_pendiente: {
      mensaje: TEXTOS.permiso_pendiente.mensaje,
      accion: "Cuando Edge te pregunte si esta página puede acceder a otras aplicaciones y servicios de este dispositivo, elegí «Permitir».",
    },
    permiso_sin_respuesta: {
      mensaje: "Se cerró la pregunta de Edge sin respuesta, así que esta página todavía no puede hablar con el agente Rivivu Quibel.",
      accion: "Tocá otra vez «Leer el medidor» y, cuando Edge te pregunte, elegí «Permitir».",
    },
    permiso_denegado: {
      mensaje: "Edge le bloqueó a esta página el acceso a las aplicaciones y servicios de este dispositivo, que necesita para hablar con el agente Rivivu Quibel.",
      accion: "En «Permisos para este sitio», permitile ese acceso y recargá la página.",
    },
    pasos: [
      "Tocá el candado que está a la izquierda de la dirección de la página.",
      "Entrá en «Permisos para este sitio».",
      "Poné el acceso a las aplicaciones y servicios de este dispositivo en «Permitir».",
      "Volvé a esta página y recargala.",
    ],
  },
  firefox: {
    permiso_pendiente: {
      mensaje: TEXTOS.permiso_pendiente.mensaje,
      accion: `Cuando Firefox te avise que esta página «${FIREFOX_PREGUNTA}», elegí «Permitir».`,
    },
    permiso_sin_respuesta: {
      mensaje: "Se cerró la pregunta de Firefox sin respuesta, así que esta página todavía no puede hablar con el agente Rivivu Quibel.",
      accion: `Tocá otra vez «Leer el medidor» y, cuando Firefox te avise que esta página «${FIREFOX_PREGUNTA}», elegí «Permitir».`,
    },
    permiso_denegado: {
      mensaje: `Firefox le bloqueó a esta página «${FIREFOX_PERMISO}», que necesita para hablar con el agente Rivivu Quibel.`,
      accion: `En la información del sitio, quitá el bloqueo de «${FIREFOX_PERMISO}» y recargá la página.`,
    },
    red_local: `Este sitio tiene permitido «Acceder a dispositivos de red local», pero el agente Rivivu Quibel necesita «${FIREFOX_PERMISO}», que está bloqueado.`,
    pasos: [
      "Tocá el ícono que está a la izquierda de la dirección de la página.",
      `Junto a «${FIREFOX_PERMISO}», tocá la ✕ para quitar el bloqueo.`,
      "Recargá la página y, cuando Firefox vuelva a preguntar, elegí «Permitir».",
    ],
  },
});

// The causes that have texts of their own within their situation.
/** @type {Readonly<Partial<Record<CausaConocida, Readonly<Texto>>>>} */
const TEXTOS_CAUSA = congelar({
  sin_regla: {
    mensaje: "El agente no tiene permiso para usar el medidor: falta la regla de udev del paquete.",
    accion: "Instalá el paquete de Rivivu Quibel, desenchufá el medidor y volvé a enchufarlo.",
  },
  reenchufar: {
    mensaje: "El agente todavía no tiene permiso para usar el medidor.",
    accion: "Desenchufá el medidor y volvé a enchufarlo. Si sigue igual, usalo desde la sesión que está en la pantalla de la computadora.",
  },
  otra_sesion: {
    mensaje: "El medidor lo tiene la sesión que está en la pantalla de la computadora, no esta.",
    accion: "Abrí Rivivu Quibel y esta página en esa sesión.",
  },
  en_otra_sesion: {
    mensaje: "Otra sesión de esta computadora está usando el medidor.",
    accion: "Volvé a esa sesión para leerlo, o cerrala.",
  },
});

/**
 * The situation each cause of the agent gives; leyendo and lista are no trouble at all. A cause
 * not listed here (a newer agent's) gives "funciona".
 * @type {Readonly<Record<CausaConocida, Codigo>>}
 */
export const SITUACION_DE_CAUSA = congelar({
  desenchufado: "desenchufado",
  leyendo: "funciona",
  lista: "funciona",
  ya_leido: "ya_leido",
  esperando_lnk: "esperando_lnk",
  sin_permiso: "sin_permiso_usb",
  sin_regla: "sin_permiso_usb",
  reenchufar: "sin_permiso_usb",
  otra_sesion: "sin_permiso_usb",
  ocupado: "medidor_ocupado",
  en_otra_sesion: "medidor_ocupado",
});

/**
 * The causes after which no reading can come until the user acts: leer() ends with their
 * situation as soon as the agent says so.
 * @type {readonly CausaConocida[]}
 */
export const CAUSAS_QUE_PIDEN_ACTUAR = Object.freeze(["ya_leido", "ocupado", "sin_permiso", "sin_regla", "reenchufar",
  "otra_sesion", "en_otra_sesion"]);

/** @param {Causa | undefined} causa @returns {Codigo} */
const situacionDeCausa = (causa) =>
  (causa && Object.hasOwn(SITUACION_DE_CAUSA, causa) ? SITUACION_DE_CAUSA[/** @type {CausaConocida} */ (causa)] : "funciona");

/**
 * A code's texts for `navegador`, the page's own (`propios`) first.
 * @param {Codigo} codigo
 * @param {Navegador} navegador
 * @param {Partial<Record<Codigo, Partial<Texto>>>} propios
 * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, localPermitida?: boolean }} datos
 * @returns {Texto}
 */
function textosDe(codigo, navegador, propios, datos) {
  const delNavegador = navegador === "otro" ? undefined : TEXTOS_NAVEGADOR[navegador];
  const causa = /** @type {CausaConocida | undefined} */ (datos.causa);
  const deCausa = causa && situacionDeCausa(causa) === codigo ? TEXTOS_CAUSA[causa] : undefined;
  const base = deCausa ?? delNavegador?.[codigo] ?? TEXTOS[codigo] ?? { mensaje: "Error del cliente de Rivivu Quibel.", accion: "" };
  let { mensaje, accion } = base;
  const version = datos.estado?.version;
  if (codigo === "funciona" && version) {
    mensaje = `El agente Rivivu Quibel está funcionando en esta computadora (versión ${version}).`;
    if (datos.causa === "leyendo") accion = "Leyendo el medidor…";
    if (datos.causa === "lista") accion = "Hay una lectura lista para esta página.";
  }
  if (codigo === "version_vieja" && version) {
    mensaje = `El agente Rivivu Quibel de esta computadora (versión ${version}) es demasiado viejo para esta página, que necesita la ${VERSION_MINIMA} o una posterior.`;
  }
  if (codigo === "permiso_denegado" && datos.localPermitida && delNavegador?.red_local) mensaje = delNavegador.red_local;
  const propio = deCausa ? undefined : propios[codigo];
  return { mensaje: datos.mensaje ?? propio?.mensaje ?? mensaje, accion: datos.accion ?? propio?.accion ?? accion };
}

// ---------------------------------------------------------------------------------------------
// Versions

/**
 * Whether the agent's version is at least `minima`. Versions are dotted numbers; one that is not
 * ("dev", a build without a version) satisfies any minimum.
 * @param {string} version
 * @param {string} [minima]
 */
export function versionSuficiente(version, minima = VERSION_MINIMA) {
  const partes = (/** @type {string} */ v) => (/^\d+(\.\d+)*$/.test(v) ? v.split(".").map(Number) : null);
  const a = partes(String(version));
  const b = partes(minima);
  if (!a || !b) return true;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The client

/**
 * What the client takes from its surroundings; each defaults to the browser's own, looked up at
 * the time of each call. Tests hand in stand-ins.
 * @typedef {object} Entorno
 * @property {typeof fetch} [fetch]
 * @property {{ query(d: { name: string }): Promise<{ state: string, addEventListener?: Function, removeEventListener?: Function }> }} [permisos] navigator.permissions
 * @property {typeof AbortController} [AbortController]
 * @property {(f: () => void, ms: number) => any} [setTimeout]
 * @property {(t: any) => void} [clearTimeout]
 * @property {{ hostname?: string, origin?: string, ancestorOrigins?: ArrayLike<string> }} [ubicacion] location
 * @property {{ featurePolicy?: { allowsFeature(f: string): boolean, features?(): string[] } }} [documento] document
 * @property {Navegador} [navegador] the browser whose words the texts use (found by feature tests when absent)
 * @property {Partial<Record<Codigo, Partial<Texto>>>} [textos] the page's own texts, in place of the
 *   client's for every browser (a cause's own text still wins within its situation)
 * @property {string} [agente] the agent's address
 * @property {string} [versionMinima] the oldest agent accepted
 * @property {number} [pausaReintento] seconds before a refused connection is tried again (0.25)
 * @property {number} [plazoSonda] seconds the diagnosis waits for an answer (4)
 * @property {number} [plazoPregunta] seconds a request waits while the browser's prompt is up
 *   and unanswered (120); then it fails with "permiso_sin_respuesta"
 * @property {() => number} [azar] a number in [0, 1) (Math.random): spreads the pauses between tries
 */

/**
 * @typedef {object} OpcionesEstado
 * @property {AbortSignal} [signal] cancels the call (RivivuError "cancelado")
 * @property {number} [tiempo] seconds to wait for the answer, 5 by default (RivivuError
 *   "tiempo_agotado"); no time runs while the browser's prompt is up (it has a bound of its own)
 */

/**
 * @typedef {object} OpcionesLeer
 * @property {number} [esperar] seconds the agent waits for a reading, 1 to 120 (30 by default)
 * @property {AbortSignal} [signal] cancels the call (RivivuError "cancelado")
 * @property {(s: Situacion) => void} [alAvanzar] called with the situation while the read waits,
 *   whenever what the page shows would change: the browser's prompt up ("permiso_pendiente"), the
 *   meter unplugged ("desenchufado"), not in Lnk yet ("esperando_lnk"), being read ("funciona"
 *   with `causa` "leyendo")
 */

/**
 * @typedef {object} OpcionesDiagnostico
 * @property {boolean} [preguntar] send the request also while the permission is still to be
 *   asked (from a click: the browser then shows its prompt)
 * @property {AbortSignal} [signal]
 */

/**
 * @typedef {object} Cliente
 * @property {(op?: OpcionesEstado) => Promise<Estado>} estado GET /estado: the agent's state, at once.
 * @property {(op?: OpcionesLeer) => Promise<Lectura>} leer POST /leer: waits up to `esperar` seconds
 *   for a reading; ends at once when the agent says the user must act first.
 * @property {(op?: OpcionesDiagnostico) => Promise<Situacion>} diagnosticar What stands between
 *   this page and the agent, with its texts for the user; never rejects but for "cancelado".
 * @property {(alCambiar: (s: Situacion) => void, op?: { signal?: AbortSignal }) => () => void} observar
 *   Calls `alCambiar` now and whenever what the page shows would change; returns the stop.
 * @property {() => Promise<Permiso>} permiso The browser's permission for this page to reach the agent.
 * @property {() => string | undefined} enlaceAjustes The address of the browser's settings that hold
 *   the permission, to paste into the address bar (undefined for a browser without one).
 * @property {() => Navegador} navegador The browser whose words the texts use.
 */

// Seconds the client adds to a read's `esperar` before it takes the agent for hung.
const HOLGURA_LECTURA = 10;
// How many times a refused connection is tried again (an agent that restarts closes the port for
// a moment). Many short tries rather than a few long ones: over the same 2 s, a port that is closed
// a fifth of the time is met closed at every one of nine tries about once in two million calls.
const REINTENTOS = 8;
// A CORS failure looks like a refused connection to the page; only an agent that answers a probe
// right after each of this many refusals in a row, over most of a second, has refused the origin.
const CONFIRMACIONES_ORIGEN = 5;
const PAUSA_CONFIRMACION = 0.2;
// Seconds the client waits, after a request held through the prompt failed, for the permission
// to change before it takes the prompt for closed (Chromium fails the request as it records the
// answer).
const GRACIA_PREGUNTA = 1;
// Seconds after a permission granted by other means than the prompt before a GET still held is
// sent again (the browser may never let the held one go).
const REENVIO_TRAS_PERMISO = 2;
// Seconds between two looks at the agent's state while a read waits.
const PAUSA_VIGIA = 1;

// The wait the agent makes of `esperar`: 60 for anything but a number, else clamped to 1..120.
const esperaDelAgente = (/** @type {unknown} */ esperar) =>
  typeof esperar === "number" && Number.isFinite(esperar) ? Math.min(Math.max(esperar, 1), 120) : 60;

/**
 * The browser by what it supports: Firefox by a property only Gecko has; Chromium's browsers by
 * their brands (User-Agent Client Hints), Edge by its own. Anything else is "otro".
 * @param {any} g the global object
 * @returns {Navegador}
 */
export function detectarNavegador(g = globalThis) {
  if (typeof g?.mozInnerScreenX === "number") return "firefox";
  const marcas = g?.navigator?.userAgentData?.brands;
  if (!Array.isArray(marcas)) return "otro";
  const nombres = marcas.map((/** @type {{ brand?: string }} */ m) => String(m?.brand ?? ""));
  if (nombres.includes("Microsoft Edge")) return "edge";
  if (nombres.includes("Google Chrome") || nombres.includes("Chromium")) return "chrome";
  return "otro";
}

/**
 * What a page shows of a situation: its code, texts, permission and help, and of the agent's
 * answer its version, cause, whether the meter is plugged in and a reading waits (its state word
 * only from an agent without causes). The agent's own state line is left out.
 * @param {Situacion} s
 */
export function claveVisible(s) {
  const e = s.estado;
  return JSON.stringify([s.situacion, s.mensaje, s.accion, s.permiso, s.ajustes ?? null, s.pasos ?? null,
    e ? [e.version, e.causa ?? null, e.conectado, e.disponible, e.causa ? null : e.estado] : null]);
}

/**
 * A client over `entorno`. The module's own functions are one made over the browser's globals.
 * @param {Entorno} [entorno]
 * @returns {Cliente}
 */
export function crearCliente(entorno = {}) {
  const g = /** @type {any} */ (globalThis);
  const E = {
    fetch: (/** @type {any[]} */ ...a) => (entorno.fetch ?? g.fetch)(...a),
    permisos: () => (entorno.permisos !== undefined ? entorno.permisos : g.navigator?.permissions),
    AbortController: () => entorno.AbortController ?? g.AbortController,
    setTimeout: (/** @type {() => void} */ f, /** @type {number} */ ms) => (entorno.setTimeout ?? g.setTimeout)(f, ms),
    clearTimeout: (/** @type {any} */ t) => (entorno.clearTimeout ?? g.clearTimeout)(t),
    ubicacion: () => (entorno.ubicacion !== undefined ? entorno.ubicacion : g.location),
    documento: () => (entorno.documento !== undefined ? entorno.documento : g.document),
  };
  const agente = entorno.agente ?? AGENTE;
  const versionMinima = entorno.versionMinima ?? VERSION_MINIMA;
  const pausaReintento = entorno.pausaReintento ?? 0.25;
  const plazoSonda = entorno.plazoSonda ?? 4;
  const plazoPregunta = entorno.plazoPregunta ?? 120;
  const azar = entorno.azar ?? Math.random;
  // A pause between two tries, spread over 75 % to 125 % of `s`: a port that closes on a fixed
  // beat (say 20 ms of every 100 ms) would otherwise be met closed at every try.
  const pausa = (/** @type {number} */ s, /** @type {AbortSignal | undefined} */ signal) => dormir(s * (0.75 + azar() / 2), signal);
  const propios = entorno.textos ?? {};
  // Chrome knows 127.0.0.1 is this computer before it connects; saying so is harmless elsewhere.
  const LOOPBACK = { targetAddressSpace: "loopback", cache: /** @type {RequestCache} */ ("no-store") };

  /** @returns {Navegador} */
  const navegador = () => entorno.navegador ?? detectarNavegador(g);

  /**
   * A RivivuError with this client's texts.
   * @param {Codigo} codigo
   * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, permiso?: Permiso, localPermitida?: boolean, cause?: unknown }} [datos]
   */
  const falla = (codigo, datos = {}) => new RivivuError(codigo, { ...datos, ...textosDe(codigo, navegador(), propios, datos) });

  /** A controller whose signal also follows `signal`; `soltar` drops the link. */
  const enlazado = (/** @type {AbortSignal | undefined} */ signal) => {
    const control = new (E.AbortController())();
    const alAbortar = () => control.abort();
    if (signal?.aborted) control.abort();
    else signal?.addEventListener("abort", alAbortar, { once: true });
    return { control, soltar: () => signal?.removeEventListener("abort", alAbortar) };
  };

  const dormir = (/** @type {number} */ s, /** @type {AbortSignal | undefined} */ signal) => new Promise((resolver, rechazar) => {
    if (signal?.aborted) return rechazar(falla("cancelado"));
    const t = E.setTimeout(() => {
      signal?.removeEventListener("abort", alAbortar);
      resolver(undefined);
    }, s * 1000);
    const alAbortar = () => {
      E.clearTimeout(t);
      rechazar(falla("cancelado"));
    };
    signal?.addEventListener("abort", alAbortar, { once: true });
  });

  // A page served from this computer reaches the agent without any permission.
  const paginaLocal = () => ["localhost", "127.0.0.1", "[::1]"].includes(E.ubicacion()?.hostname ?? "");

  /**
   * The permission's status object ("loopback-network", or the older "local-network-access"), or null.
   * @returns {Promise<{ state: string, addEventListener?: Function, removeEventListener?: Function } | null>}
   */
  async function estadoPermiso(nombres = ["loopback-network", "local-network-access"]) {
    const permisos = E.permisos();
    if (!permisos) return null;
    for (const name of nombres) {
      try {
        return await permisos.query({ name });
      } catch {
        // this browser does not know that name
      }
    }
    return null;
  }

  /** @returns {Promise<Permiso>} */
  async function permiso() {
    const p = await estadoPermiso();
    return /** @type {Permiso} */ (p ? p.state : "unknown");
  }

  // Whether the local network (private addresses) is allowed, to tell the user which of the two is blocked.
  async function localPermitida() {
    return (await estadoPermiso(["local-network"]))?.state === "granted";
  }

  // A cross-origin frame without allow="loopback-network" can never reach the agent.
  function bloqueadoPorMarco() {
    const politica = E.documento()?.featurePolicy;
    if (!politica || typeof politica.allowsFeature !== "function") return false;
    const conoce = typeof politica.features === "function" ? politica.features() : null;
    for (const nombre of ["loopback-network", "local-network-access"]) {
      if (conoce && !conoce.includes(nombre)) continue;
      return !politica.allowsFeature(nombre);
    }
    return false;
  }

  // Where the permission lives in the browser's settings: for Chrome and Edge the top-level
  // page's site (also inside a frame), for Firefox its permissions.
  function enlaceAjustes() {
    const nav = navegador();
    if (nav === "firefox") return "about:preferences#privacy";
    if (nav !== "chrome" && nav !== "edge") return undefined;
    const u = E.ubicacion();
    const ancestros = u?.ancestorOrigins;
    const sitio = ancestros && ancestros.length ? ancestros[ancestros.length - 1] : u?.origin ?? "";
    return `${nav}://settings/content/siteDetails?site=${encodeURIComponent(sitio)}`;
  }

  /**
   * Calls `f` once the permission leaves "prompt" (by its change event, and by a look every
   * second where the event does not come), or with "prompt" after `plazo` seconds when given.
   * Returns the stop.
   * @param {(estado: string) => void} f
   * @param {number} [plazo]
   */
  function alSalirDePregunta(f, plazo) {
    let terminado = false;
    let t = /** @type {any} */ (null);
    let tPlazo = /** @type {any} */ (null);
    /** @type {any} */
    let status = null;
    const fin = (/** @type {string} */ estado) => {
      if (terminado) return;
      detener();
      f(estado);
    };
    const alCambiar = () => { if (status && status.state !== "prompt") fin(status.state); };
    const mirar = async () => {
      t = null;
      const p = await estadoPermiso();
      if (terminado) return;
      if (!p || p.state !== "prompt") return fin(p ? p.state : "unknown");
      t = E.setTimeout(mirar, 1000);
    };
    const detener = () => {
      terminado = true;
      if (t !== null) E.clearTimeout(t);
      if (tPlazo !== null) E.clearTimeout(tPlazo);
      status?.removeEventListener?.("change", alCambiar);
    };
    if (plazo !== undefined) tPlazo = E.setTimeout(() => { tPlazo = null; fin("prompt"); }, plazo * 1000);
    estadoPermiso().then((p) => {
      if (terminado) return;
      status = p;
      if (!p || p.state !== "prompt") return fin(p ? p.state : "unknown");
      p.addEventListener?.("change", alCambiar);
      t = E.setTimeout(mirar, 1000);
    });
    return detener;
  }

  /** The permission's state once it leaves "prompt", or "prompt" after `plazo` seconds. */
  const respuestaDePregunta = (/** @type {number} */ plazo) =>
    new Promise((resolver) => { alSalirDePregunta(resolver, plazo); });

  /**
   * One fetch, cancelled by `signal` or after `tiempo` seconds. While the browser's prompt is up
   * no time runs but `plazoPregunta`; a request the prompt let fail is explained: sent again
   * after a late "Permitir", "permiso_denegado" after "Bloquear", "permiso_sin_respuesta" when the
   * prompt was closed. Rejects with RivivuError or with the browser's own error, which the caller
   * explains.
   * @param {string} ruta
   * @param {RequestInit} init
   * @param {{ signal?: AbortSignal, tiempo?: number, alPreguntar?: () => void }} op
   * @returns {Promise<Response>}
   */
  async function pedir(ruta, init, op) {
    const { signal, tiempo } = op;
    if (signal?.aborted) throw falla("cancelado");
    const { control, soltar } = enlazado(signal);
    let porque = /** @type {string} */ ("");
    let t = /** @type {any} */ (null);
    let reenvio = /** @type {any} */ (null);
    let dejarDeMirar = () => {};
    const cortar = (/** @type {"tiempo" | "pregunta" | "denegado" | "reenvio"} */ motivo) => { porque = motivo; control.abort(); };
    const armar = () => {
      if (t === null && tiempo !== undefined) t = E.setTimeout(() => cortar("tiempo"), tiempo * 1000);
    };
    let preguntando = false;
    try {
      const p = paginaLocal() ? null : await estadoPermiso();
      preguntando = p?.state === "prompt";
      if (preguntando) {
        op.alPreguntar?.();
        dejarDeMirar = alSalirDePregunta((estado) => {
          if (estado === "prompt") return cortar("pregunta");
          if (estado === "denied") return cortar("denegado");
          armar();
          // A GET still held after the permission came by other means than the prompt goes again.
          if (estado === "granted" && !init.method) reenvio = E.setTimeout(() => cortar("reenvio"), REENVIO_TRAS_PERMISO * 1000);
        }, plazoPregunta);
      } else {
        armar();
      }
      return await E.fetch(`${agente}${ruta}`, { ...LOOPBACK, ...init, signal: control.signal });
    } catch (e) {
      if (signal?.aborted) throw falla("cancelado", { cause: e });
      if (porque === "tiempo") throw falla("tiempo_agotado", { cause: e });
      if (porque === "pregunta") throw falla("permiso_sin_respuesta", { permiso: "prompt", cause: e });
      if (preguntando) {
        // Chromium fails a request held through its prompt when the user closes the prompt, and
        // also, after about 10 s, when the user then allows it: sent again, it goes through.
        const ahora = porque === "reenvio" ? "granted" : porque === "denegado" ? "denied" : await respuestaDePregunta(GRACIA_PREGUNTA);
        if (ahora === "granted") return pedir(ruta, init, { signal, tiempo });
        if (ahora === "denied") throw falla("permiso_denegado", { permiso: "denied", cause: e, localPermitida: await localPermitida() });
        if (ahora === "prompt") throw falla("permiso_sin_respuesta", { permiso: "prompt", cause: e });
      }
      throw e;
    } finally {
      if (t !== null) E.clearTimeout(t);
      if (reenvio !== null) E.clearTimeout(reenvio);
      dejarDeMirar();
      soltar();
    }
  }

  /**
   * Whether anything answers on the agent's address: a no-cors request needs no CORS headers, so
   * it resolves as soon as something answers, also an agent that refuses this origin.
   * @returns {Promise<"responde" | "colgado" | "nadie">}
   */
  async function sondear(/** @type {AbortSignal | undefined} */ signal) {
    try {
      await pedir("/estado", { mode: "no-cors" }, { signal, tiempo: plazoSonda });
      return "responde";
    } catch (e) {
      if (e instanceof RivivuError && e.codigo === "tiempo_agotado") return "colgado";
      if (e instanceof RivivuError) throw e;
      return "nadie";
    }
  }

  /**
   * What a failed request (the browser's TypeError) may mean: throws the RivivuError of a
   * permission or a hung agent; else tells whether the agent answers a probe now.
   * @param {unknown} error
   * @param {AbortSignal | undefined} signal
   * @returns {Promise<"responde" | "nadie">}
   */
  async function explicar(error, signal) {
    if (!paginaLocal()) {
      const p = await permiso();
      if (p === "denied") throw falla("permiso_denegado", { permiso: p, cause: error, localPermitida: await localPermitida() });
      if (p === "prompt") throw falla("permiso_pendiente", { permiso: p, cause: error });
    }
    const alcance = await sondear(signal);
    if (alcance === "colgado") throw falla("agente_colgado", { cause: error });
    return alcance;
  }

  /**
   * A request and its JSON answer. A refused connection is tried again REINTENTOS times; a
   * failure while the agent answers probes is taken for a refused origin only when it repeats.
   * @param {string} ruta
   * @param {RequestInit} init
   * @param {{ signal?: AbortSignal, tiempo?: number, alPreguntar?: () => void }} op
   */
  async function pedirJson(ruta, init, op) {
    if (bloqueadoPorMarco()) throw falla("bloqueado_por_marco");
    let caidas = 0;
    let rechazos = 0;
    for (;;) {
      let respuesta;
      try {
        respuesta = await pedir(ruta, init, op);
      } catch (e) {
        if (e instanceof RivivuError) throw e;
        if ((await explicar(e, op.signal)) === "responde") {
          if (++rechazos >= CONFIRMACIONES_ORIGEN) throw falla("origen_rechazado", { cause: e });
          await pausa(PAUSA_CONFIRMACION, op.signal);
          continue;
        }
        rechazos = 0;
        if (caidas++ >= REINTENTOS) throw falla("sin_agente", { cause: e });
        await pausa(pausaReintento, op.signal);
        continue;
      }
      try {
        return await respuesta.json();
      } catch (e) {
        if (op.signal?.aborted) throw falla("cancelado", { cause: e });
        throw falla("agente_colgado", { cause: e, mensaje: "El agente Rivivu Quibel contestó algo que no se entiende." });
      }
    }
  }

  /** @param {OpcionesEstado & { alPreguntar?: () => void }} op @returns {Promise<Estado>} */
  async function estado({ signal, tiempo = 5, alPreguntar } = {}) {
    const cuerpo = await pedirJson("/estado", {}, { signal, tiempo, alPreguntar });
    if (cuerpo?.ok === false && cuerpo.error === "origen") throw falla("origen_rechazado");
    if (!cuerpo || cuerpo.ok !== true) {
      throw falla("agente_colgado", { mensaje: "El agente Rivivu Quibel contestó algo que no se entiende." });
    }
    if (!versionSuficiente(cuerpo.version, versionMinima)) {
      throw falla("version_vieja", { estado: cuerpo, causa: cuerpo.causa });
    }
    return cuerpo;
  }

  /**
   * @param {Codigo} situacion
   * @param {Permiso} p
   * @param {{ estado?: Estado, causa?: Causa, localPermitida?: boolean, mensaje?: string, accion?: string }} [datos]
   * @returns {Situacion}
   */
  function situacionDe(situacion, p, datos = {}) {
    const nav = navegador();
    /** @type {Situacion} */
    const s = { situacion, ...textosDe(situacion, nav, propios, datos), permiso: p, navegador: nav };
    if (datos.estado) s.estado = datos.estado;
    if (datos.causa) s.causa = datos.causa;
    if (situacion === "permiso_denegado") {
      const ajustes = enlaceAjustes();
      if (ajustes) s.ajustes = ajustes;
      if (nav !== "otro") s.pasos = TEXTOS_NAVEGADOR[nav].pasos;
    }
    return s;
  }

  /** The situation of an answer of GET /estado. */
  const situacionDeEstado = (/** @type {Estado} */ e, /** @type {Permiso} */ p) => situacionDe(situacionDeCausa(e.causa), p, { estado: e, causa: e.causa });

  /** Whether the agent says no reading can come until the user acts. */
  const pideActuar = (/** @type {Estado} */ e) =>
    e.causa !== undefined && /** @type {readonly string[]} */ (CAUSAS_QUE_PIDEN_ACTUAR).includes(e.causa);

  /** @param {OpcionesLeer} op @returns {Promise<Lectura>} */
  async function leer({ esperar = 30, signal, alAvanzar } = {}) {
    let visto = "";
    const avanzar = (/** @type {Situacion} */ s) => {
      const clave = claveVisible(s);
      if (clave === visto || !alAvanzar) return;
      visto = clave;
      try {
        alAvanzar(s);
      } catch (e) {
        Promise.reject(e);  // the page's own fault: reported, and the read goes on
      }
    };
    const alPreguntar = () => avanzar(situacionDe("permiso_pendiente", "prompt"));
    const colgado = (/** @type {unknown} */ e) =>
      (e instanceof RivivuError && e.codigo === "tiempo_agotado" ? falla("agente_colgado", { cause: e }) : e);

    // The state first: an old agent, or a meter that cannot be read now, is told at once. A
    // request that failed while the permission was "prompt" without the browser asking goes once
    // more, now through the prompt.
    /** @type {Estado} */
    let inicial;
    for (let intento = 0; ; intento++) {
      try {
        inicial = await estado({ signal, tiempo: plazoSonda, alPreguntar });
        break;
      } catch (e) {
        if (intento === 0 && e instanceof RivivuError && e.codigo === "permiso_pendiente") continue;
        throw colgado(e);
      }
    }
    const p = await permiso();
    avanzar(situacionDeEstado(inicial, p));
    if (pideActuar(inicial)) throw falla(situacionDeCausa(inicial.causa), { estado: inicial, causa: inicial.causa });

    // The read, and beside it a look at the state every second: the steps for the page, and an
    // end as soon as the agent says the user must act. That takes two looks in a row, so that the
    // "ya_leido" of the moment this very read is handed its reading does not cut it off.
    const lectura = enlazado(signal);
    const vigia = enlazado(signal);
    /** @type {RivivuError | null} */
    let motivo = null;
    const mirar = (async () => {
      let seguidas = 0;
      for (;;) {
        try {
          await dormir(PAUSA_VIGIA, vigia.control.signal);
          const e = await estado({ signal: vigia.control.signal, tiempo: plazoSonda });
          avanzar(situacionDeEstado(e, p));
          seguidas = pideActuar(e) ? seguidas + 1 : 0;
          if (seguidas >= 2) motivo = falla(situacionDeCausa(e.causa), { estado: e, causa: e.causa });
        } catch (e) {
          if (vigia.control.signal.aborted) return;
          // A hung agent is told now; any other failure, the read's own request tells.
          if (e instanceof RivivuError && e.codigo === "tiempo_agotado") motivo = falla("agente_colgado", { cause: e });
        }
        if (motivo) {
          lectura.control.abort();
          return;
        }
      }
    })();
    try {
      const cuerpo = await pedirJson("/leer", {
        method: "POST",
        // The JSON type makes the browser send a CORS preflight first; the agent answers it.
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ esperar }),
      }, { signal: lectura.control.signal, tiempo: esperaDelAgente(esperar) + HOLGURA_LECTURA });
      if (cuerpo.ok === true) return cuerpo;
      if (cuerpo.error === "sin_medidor") {
        const situacion = situacionDeCausa(cuerpo.causa);
        throw falla(cuerpo.causa && situacion !== "funciona" ? situacion : "sin_lectura", { causa: cuerpo.causa });
      }
      throw falla("sin_lectura", { accion: `El agente dice: ${cuerpo.error}` });
    } catch (e) {
      if (motivo && !signal?.aborted) throw motivo;
      throw colgado(e);
    } finally {
      vigia.control.abort();
      await mirar;
      lectura.soltar();
      vigia.soltar();
    }
  }

  /** @param {OpcionesDiagnostico} op @returns {Promise<Situacion>} */
  async function diagnosticar({ preguntar = false, signal } = {}) {
    const controlado = !paginaLocal();
    const p = controlado ? await permiso() : "unknown";
    if (bloqueadoPorMarco()) return situacionDe("bloqueado_por_marco", p);
    if (controlado && p === "denied") return situacionDe("permiso_denegado", p, { localPermitida: await localPermitida() });
    // A request now would make the browser show its prompt by itself.
    if (controlado && p === "prompt" && !preguntar) return situacionDe("permiso_pendiente", p);
    try {
      return situacionDeEstado(await estado({ signal, tiempo: plazoSonda }), await permiso());
    } catch (e) {
      if (!(e instanceof RivivuError)) throw e;
      if (e.codigo === "cancelado") throw e;
      // A state that does not come in time: the agent took the connection and does not answer.
      if (e.codigo === "tiempo_agotado") return situacionDe("agente_colgado", p);
      const localP = e.codigo === "permiso_denegado" ? await localPermitida() : false;
      return situacionDe(e.codigo, e.permiso ?? p, { estado: e.estado, causa: e.causa, mensaje: e.mensaje, accion: e.accion, localPermitida: localP });
    }
  }

  /**
   * Reports the situation now and whenever what the page shows would change (claveVisible): at
   * once when the browser's permission changes; asking the agent every second while it answers,
   * and ever less often (3, 5, 8, then every 10 s) while it does not, so that a page left open
   * does not fill its console; nothing at all while the permission is denied or still to be
   * asked. Returns the function that stops it.
   * @param {(s: Situacion) => void} alCambiar
   * @param {{ signal?: AbortSignal }} op
   */
  function observar(alCambiar, { signal } = {}) {
    const esperas = [3, 5, 8, 10];
    let caidas = 0;
    let activo = true;
    let t = /** @type {any} */ (null);
    let clave = "";
    /** @type {Situacion | null} */
    let ultima = null;
    let enCurso = false;
    let otraVez = false;
    /** @type {any} */
    let status = null;

    const programar = (/** @type {number} */ s) => {
      if (!activo) return;
      if (t !== null) E.clearTimeout(t);
      t = E.setTimeout(() => { t = null; ciclo(); }, s * 1000);
    };

    async function ciclo(completo = false) {
      if (!activo) return;
      if (enCurso) { otraVez = true; return; }
      enCurso = true;
      try {
        /** @type {Situacion} */
        let s;
        if (!completo && ultima?.situacion === "sin_agente" && (await sondear(undefined)) === "nadie") {
          s = ultima;  // still nobody there: one probe, one line in the console at most
        } else {
          s = await diagnosticar();
        }
        if (!activo) return;
        const nueva = claveVisible(s);
        if (nueva !== clave) {
          clave = nueva;
          ultima = s;
          try {
            alCambiar(s);
          } catch (e) {
            Promise.reject(e);  // the page's own fault: reported, and the watch goes on
          }
        }
        if (["sin_agente", "agente_colgado", "origen_rechazado", "version_vieja"].includes(s.situacion)) {
          programar(esperas[Math.min(caidas++, esperas.length - 1)]);
        } else if (["permiso_pendiente", "permiso_denegado"].includes(s.situacion)) {
          caidas = 0;
          programar(5);  // the change event brings it sooner; this look sends nothing
        } else if (s.situacion === "bloqueado_por_marco") {
          caidas = 0;
        } else {
          caidas = 0;
          programar(1);
        }
      } catch {
        programar(esperas[Math.min(caidas++, esperas.length - 1)]);
      } finally {
        enCurso = false;
        if (otraVez && activo) { otraVez = false; ciclo(true); }
      }
    }

    const alCambiarPermiso = () => { caidas = 0; ciclo(true); };
    estadoPermiso().then((p) => {
      if (!activo || !p) return;
      status = p;
      p.addEventListener?.("change", alCambiarPermiso);
    });
    const detener = () => {
      activo = false;
      if (t !== null) E.clearTimeout(t);
      status?.removeEventListener?.("change", alCambiarPermiso);
      signal?.removeEventListener("abort", detener);
    };
    signal?.addEventListener("abort", detener, { once: true });
    ciclo();
    return detener;
  }

  return { estado: (op) => estado(op), leer, diagnosticar, observar, permiso, enlaceAjustes, navegador };
}

const cliente = crearCliente();

/**
 * GET /estado: the agent's state, at once.
 * Rejects with a RivivuError: "tiempo_agotado" after `tiempo` seconds, or the situation that
 * stands in the way ("sin_agente", "permiso_denegado", "origen_rechazado", "version_vieja", …).
 * @param {OpcionesEstado} [op]
 * @returns {Promise<Estado>}
 */
export function estado(op) { return cliente.estado(op); }

/**
 * POST /leer: the reading, which the agent hands out once (to every read waiting at that moment).
 * The agent waits up to `esperar` seconds for the meter. The read ends at once, with that cause's
 * situation, when the agent says the user must act first (CAUSAS_QUE_PIDEN_ACTUAR), before it
 * starts or while it waits; `alAvanzar` hears the steps meanwhile. While the browser's prompt is
 * up, the read waits for the answer (up to 2 minutes) and goes on by itself after «Permitir»; a
 * prompt closed without an answer gives "permiso_sin_respuesta". A hung agent gives
 * "agente_colgado", as diagnosticar() does.
 * @param {OpcionesLeer} [op]
 * @returns {Promise<Lectura>}
 */
export function leer(op) { return cliente.leer(op); }

/**
 * What stands between this page and the agent, with its texts for the user in this browser's
 * words. Sends nothing while the permission is still to be asked, unless `preguntar` (from a click).
 * @param {OpcionesDiagnostico} [op]
 * @returns {Promise<Situacion>}
 */
export function diagnosticar(op) { return cliente.diagnosticar(op); }

/**
 * Calls `alCambiar` with the situation now and whenever what the page shows would change (its
 * code, texts, permission, help, or the agent's version, cause, meter plugged in, reading waiting);
 * returns the function that stops it (as does aborting `signal`).
 * @param {(s: Situacion) => void} alCambiar
 * @param {{ signal?: AbortSignal }} [op]
 * @returns {() => void}
 */
export function observar(alCambiar, op) { return cliente.observar(alCambiar, op); }

/**
 * The browser's permission for this page to reach the agent ("unknown" where the browser has none).
 * @returns {Promise<Permiso>}
 */
export function permiso() { return cliente.permiso(); }

/**
 * The address of the browser's settings that hold the permission, for the user to paste into the
 * address bar (a page cannot open it itself): Chrome's and Edge's for the top-level site,
 * Firefox's permissions; undefined for any other browser.
 * @returns {string | undefined}
 */
export function enlaceAjustes() { return cliente.enlaceAjustes(); }

/**
 * The browser whose words the texts use.
 * @returns {Navegador}
 */
export function navegador() { return cliente.navegador(); }

/**
 * The records as hex text, 16 bytes a line.
 * @param {number[]} registros
 */
export function hex(registros) {
  const lineas = [];
  for (let i = 0; i < registros.length; i += 16) {
    lineas.push(registros.slice(i, i + 16).map((b) => b.toString(16).padStart(2, "0")).join(" "));
  }
  return lineas.join("\n");
}
