// The page's client of the Rivivu Quibel agent on this computer: its two calls, the diagnosis that
// tells the user what stands in the way and what to do, and a watch that reports the situation as
// it changes. One ES module without dependencies: a page loads it as it is
// (`import * as rivivu from "./rivivu/rivivu.js"`), a project installs the folder as a package.
//
// The agent listens on http://127.0.0.1:47823 and answers only its page's https origin and the
// development origin. Chrome asks the user once per site before a public page may reach this
// computer ("Permiso para acceder a otros servicios y apps en este dispositivo"); the setting is
// called "Apps en el dispositivo" in the site's settings.
//
// Every failure is a RivivuError whose `codigo` is one of CODIGOS; nothing here rejects with the
// browser's bare TypeError. Times are in seconds, as the agent's `esperar` is.

/** The client's own version (the package's). */
export const VERSION = "2.0.0";

/** Where the agent listens. */
export const AGENTE = "http://127.0.0.1:47823";

/** The oldest agent this client works with. An agent built without a version ("dev") satisfies it. */
export const VERSION_MINIMA = "1.0.0";

/**
 * Every `codigo` a RivivuError or a diagnosis can carry: the situations, then the failures of one call.
 * @typedef {"funciona" | "permiso_pendiente" | "permiso_denegado" | "bloqueado_por_marco" | "sin_agente"
 *   | "origen_rechazado" | "agente_colgado" | "version_vieja" | "desenchufado" | "esperando_lnk" | "ya_leido"
 *   | "sin_permiso_usb" | "medidor_ocupado" | "sin_lectura" | "cancelado" | "tiempo_agotado"} Codigo
 */

/**
 * The agent's word for why it is where it is (GET /estado's `causa`).
 * @typedef {"desenchufado" | "leyendo" | "lista" | "ya_leido" | "esperando_lnk" | "sin_permiso" | "sin_regla"
 *   | "reenchufar" | "otra_sesion" | "ocupado" | "en_otra_sesion"} Causa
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
 * What stands between the page and the agent, ready to show.
 * @typedef {object} Situacion
 * @property {Codigo} situacion
 * @property {string} mensaje what is wrong (or what is going on), in Spanish
 * @property {string} accion what the user can do, in Spanish
 * @property {Permiso} permiso the browser's permission ("loopback-network")
 * @property {Estado} [estado] the agent's answer, when it gave one
 * @property {Causa} [causa] the agent's cause, when it gave one
 * @property {string} [ajustes] for a denied permission: the address of the site's settings in Chrome
 */

/** @type {readonly Codigo[]} */
export const CODIGOS = Object.freeze(["funciona", "permiso_pendiente", "permiso_denegado", "bloqueado_por_marco",
  "sin_agente", "origen_rechazado", "agente_colgado", "version_vieja", "desenchufado", "esperando_lnk", "ya_leido",
  "sin_permiso_usb", "medidor_ocupado", "sin_lectura", "cancelado", "tiempo_agotado"]);

/** A failure of the client, with one of CODIGOS and its texts for the user. */
export class RivivuError extends Error {
  /**
   * @param {Codigo} codigo
   * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, permiso?: Permiso, localPermitida?: boolean, cause?: unknown }} [datos]
   */
  constructor(codigo, datos = {}) {
    const textos = textosDe(codigo, datos);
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
// The texts. Chrome's own words are written as Chrome shows them in Spanish.

const PERMISO_CHROME = "Apps en el dispositivo";
const PREGUNTA_CHROME = "Permiso para acceder a otros servicios y apps en este dispositivo";

/** @type {Record<Codigo, { mensaje: string, accion: string }>} */
export const TEXTOS = {
  funciona: {
    mensaje: "El agente Rivivu Quibel está funcionando en esta computadora.",
    accion: "Pedí la lectura cuando quieras.",
  },
  permiso_pendiente: {
    mensaje: "Esta página todavía no tiene permiso del navegador para hablar con el agente Rivivu Quibel de tu computadora.",
    accion: `Cuando Chrome te pregunte «${PREGUNTA_CHROME}», elegí «Permitir».`,
  },
  permiso_denegado: {
    mensaje: `Chrome le bloqueó a esta página el permiso «${PERMISO_CHROME}», que necesita para hablar con el agente Rivivu Quibel.`,
    accion: `En la configuración del sitio, poné «${PERMISO_CHROME}» en «Permitir» y recargá la página.`,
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
};

// The causes that have texts of their own within their situation.
/** @type {Partial<Record<Causa, { mensaje: string, accion: string }>>} */
const TEXTOS_CAUSA = {
  sin_regla: {
    mensaje: "El agente no tiene permiso para usar el medidor: falta la regla de udev del paquete.",
    accion: "Instalá el paquete de Rivivu Quibel, desenchufá el medidor y volvé a enchufarlo.",
  },
  reenchufar: {
    mensaje: "El agente todavía no puede usar el medidor: estaba enchufado antes de instalar el paquete.",
    accion: "Desenchufá el medidor y volvé a enchufarlo.",
  },
  otra_sesion: {
    mensaje: "El medidor es de la sesión que está frente a la computadora, y esta no es esa sesión.",
    accion: "Usá la página desde la sesión que está en la pantalla.",
  },
  en_otra_sesion: {
    mensaje: "Otra sesión de esta computadora está usando el medidor.",
    accion: "Volvé a esa sesión para leerlo, o cerrala.",
  },
};

/** The situation each cause of the agent gives; leyendo and lista are no trouble at all. */
/** @type {Record<Causa, Codigo>} */
export const SITUACION_DE_CAUSA = {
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
};

/**
 * @param {Codigo} codigo
 * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, permiso?: Permiso, localPermitida?: boolean }} datos
 */
function textosDe(codigo, datos) {
  const base = (datos.causa && SITUACION_DE_CAUSA[datos.causa] === codigo && TEXTOS_CAUSA[datos.causa]) || TEXTOS[codigo]
    || { mensaje: "Error del cliente de Rivivu Quibel.", accion: "" };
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
  if (codigo === "permiso_denegado" && datos.localPermitida) {
    mensaje = `Este sitio tiene permitida la «Red local», pero el agente Rivivu Quibel necesita «${PERMISO_CHROME}», que está bloqueado.`;
  }
  return { mensaje: datos.mensaje ?? mensaje, accion: datos.accion ?? accion };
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
 * @property {string} [agente] the agent's address
 * @property {string} [versionMinima] the oldest agent accepted
 * @property {number} [pausaReintento] seconds before a refused connection is tried again (0.5)
 * @property {number} [plazoSonda] seconds the diagnosis waits for an answer (4)
 */

/**
 * @typedef {object} OpcionesEstado
 * @property {AbortSignal} [signal] cancels the call (RivivuError "cancelado")
 * @property {number} [tiempo] seconds to wait for the answer, 5 by default (RivivuError
 *   "tiempo_agotado"); no time runs while the browser still asks the user for its permission
 */

/**
 * @typedef {object} OpcionesLeer
 * @property {number} [esperar] seconds the agent waits for a reading, 1 to 120 (30 by default)
 * @property {AbortSignal} [signal] cancels the call (RivivuError "cancelado")
 */

/**
 * @typedef {object} OpcionesDiagnostico
 * @property {boolean} [preguntar] send the request also while the permission is still to be
 *   asked (from a click: the browser then shows its prompt)
 * @property {AbortSignal} [signal]
 */

/**
 * @typedef {object} Cliente
 * @property {(op?: OpcionesEstado) => Promise<Estado>} estado GET /estado
 * @property {(op?: OpcionesLeer) => Promise<Lectura>} leer POST /leer
 * @property {(op?: OpcionesDiagnostico) => Promise<Situacion>} diagnosticar
 * @property {(alCambiar: (s: Situacion) => void, op?: { signal?: AbortSignal }) => () => void} observar
 * @property {() => Promise<Permiso>} permiso
 * @property {() => string} enlaceAjustes
 */

// Seconds the client adds to a read's `esperar` before it gives up on the agent's answer.
const HOLGURA_LECTURA = 10;

// The wait the agent makes of `esperar`: 60 for anything but a number, else clamped to 1..120.
const esperaDelAgente = (/** @type {unknown} */ esperar) =>
  typeof esperar === "number" && Number.isFinite(esperar) ? Math.min(Math.max(esperar, 1), 120) : 60;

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
  const pausaReintento = entorno.pausaReintento ?? 0.5;
  const plazoSonda = entorno.plazoSonda ?? 4;
  // Chrome knows 127.0.0.1 is this computer before it connects; saying so is harmless elsewhere.
  const LOOPBACK = { targetAddressSpace: "loopback", cache: /** @type {RequestCache} */ ("no-store") };

  const dormir = (/** @type {number} */ s, /** @type {AbortSignal | undefined} */ signal) => new Promise((resolver, rechazar) => {
    if (signal?.aborted) return rechazar(new RivivuError("cancelado"));
    const t = E.setTimeout(() => {
      signal?.removeEventListener("abort", alAbortar);
      resolver(undefined);
    }, s * 1000);
    const alAbortar = () => {
      E.clearTimeout(t);
      rechazar(new RivivuError("cancelado"));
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

  // Whether "Red local" (private addresses) is allowed, to tell the user which of the two is blocked.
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

  // The site whose settings hold the permission: the top-level page's, also inside a frame.
  function enlaceAjustes() {
    const u = E.ubicacion();
    const ancestros = u?.ancestorOrigins;
    const sitio = ancestros && ancestros.length ? ancestros[ancestros.length - 1] : u?.origin ?? "";
    return `chrome://settings/content/siteDetails?site=${encodeURIComponent(sitio)}`;
  }

  /**
   * Runs `f` until the permission leaves "prompt" (by its change event, and by a look every second
   * where the event does not come), then calls it with the new state. Returns the stop.
   * @param {(estado: string) => void} f
   */
  function alSalirDePregunta(f) {
    let terminado = false;
    let t = /** @type {any} */ (null);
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
      status?.removeEventListener?.("change", alCambiar);
    };
    estadoPermiso().then((p) => {
      if (terminado) return;
      status = p;
      if (!p || p.state !== "prompt") return fin(p ? p.state : "unknown");
      p.addEventListener?.("change", alCambiar);
      t = E.setTimeout(mirar, 1000);
    });
    return detener;
  }

  /**
   * One fetch, cancelled by `signal` or after `tiempo` seconds; no time runs while the browser
   * asks for its permission. Rejects with RivivuError (cancelado, tiempo_agotado) or with the
   * browser's own error, which the caller explains.
   * @param {string} ruta
   * @param {RequestInit} init
   * @param {{ signal?: AbortSignal, tiempo?: number }} op
   */
  async function pedir(ruta, init, { signal, tiempo }) {
    if (signal?.aborted) throw new RivivuError("cancelado");
    const Control = E.AbortController();
    const control = Control ? new Control() : null;
    let porTiempo = false;
    let t = /** @type {any} */ (null);
    let dejarDeMirar = () => {};
    const alAbortar = () => control?.abort();
    signal?.addEventListener("abort", alAbortar, { once: true });
    const armar = () => {
      if (t === null && tiempo !== undefined && control) {
        t = E.setTimeout(() => { porTiempo = true; control.abort(); }, tiempo * 1000);
      }
    };
    try {
      const p = paginaLocal() ? null : await estadoPermiso();
      if (p?.state === "prompt") dejarDeMirar = alSalirDePregunta(armar);
      else armar();
      return await E.fetch(`${agente}${ruta}`, { ...LOOPBACK, ...init, ...(control ? { signal: control.signal } : {}) });
    } catch (e) {
      if (signal?.aborted) throw new RivivuError("cancelado", { cause: e });
      if (porTiempo) throw new RivivuError("tiempo_agotado", { cause: e });
      throw e;
    } finally {
      if (t !== null) E.clearTimeout(t);
      dejarDeMirar();
      signal?.removeEventListener("abort", alAbortar);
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
   * What a failed request (the browser's TypeError) means. Throws the RivivuError that says it,
   * or returns "reintentar" for a refused connection that deserves one more try.
   * @param {unknown} error
   * @param {boolean} reintentable
   * @param {AbortSignal | undefined} signal
   */
  async function explicar(error, reintentable, signal) {
    if (!paginaLocal()) {
      const p = await permiso();
      if (p === "denied") throw new RivivuError("permiso_denegado", { permiso: p, cause: error, localPermitida: await localPermitida() });
      if (p === "prompt") throw new RivivuError("permiso_pendiente", { permiso: p, cause: error });
    }
    const alcance = await sondear(signal);
    if (alcance === "responde") throw new RivivuError("origen_rechazado", { cause: error });
    if (alcance === "colgado") throw new RivivuError("agente_colgado", { cause: error });
    if (reintentable) {
      // An upgrade or a session hand-over closes the port for a moment.
      await dormir(pausaReintento, signal);
      return "reintentar";
    }
    throw new RivivuError("sin_agente", { cause: error });
  }

  /**
   * A request and its JSON answer, with the one retry of a refused connection.
   * @param {string} ruta
   * @param {RequestInit} init
   * @param {{ signal?: AbortSignal, tiempo?: number }} op
   */
  async function pedirJson(ruta, init, op) {
    if (bloqueadoPorMarco()) throw new RivivuError("bloqueado_por_marco");
    for (let intento = 0; ; intento++) {
      let respuesta;
      try {
        respuesta = await pedir(ruta, init, op);
      } catch (e) {
        if (e instanceof RivivuError) throw e;
        await explicar(e, intento === 0, op.signal);
        continue;
      }
      try {
        return await respuesta.json();
      } catch (e) {
        if (op.signal?.aborted) throw new RivivuError("cancelado", { cause: e });
        throw new RivivuError("agente_colgado", { cause: e, mensaje: "El agente Rivivu Quibel contestó algo que no se entiende." });
      }
    }
  }

  /** @param {OpcionesEstado} op @returns {Promise<Estado>} */
  async function estado({ signal, tiempo = 5 } = {}) {
    const cuerpo = await pedirJson("/estado", {}, { signal, tiempo });
    if (!cuerpo || cuerpo.ok !== true) throw new RivivuError("origen_rechazado");
    if (!versionSuficiente(cuerpo.version, versionMinima)) {
      throw new RivivuError("version_vieja", { estado: cuerpo, causa: cuerpo.causa });
    }
    return cuerpo;
  }

  /**
   * Until the permission leaves "prompt": true when it turned "granted".
   * @param {AbortSignal | undefined} signal
   */
  function esperarRespuesta(signal) {
    return new Promise((resolver, rechazar) => {
      if (signal?.aborted) return rechazar(new RivivuError("cancelado"));
      const alAbortar = () => {
        detener();
        rechazar(new RivivuError("cancelado"));
      };
      const detener = alSalirDePregunta((p) => {
        signal?.removeEventListener("abort", alAbortar);
        resolver(p === "granted");
      });
      signal?.addEventListener("abort", alAbortar, { once: true });
    });
  }

  /** @param {OpcionesLeer} op @returns {Promise<Lectura>} */
  async function leer({ esperar = 30, signal } = {}) {
    for (;;) {
      try {
        // The state first: an old agent is told at once, not after the wait.
        await estado({ signal });
        const cuerpo = await pedirJson("/leer", {
          method: "POST",
          // The JSON type makes the browser send a CORS preflight first; the agent answers it.
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ esperar }),
        }, { signal, tiempo: esperaDelAgente(esperar) + HOLGURA_LECTURA });
        if (cuerpo.ok === true) return cuerpo;
        if (cuerpo.error === "sin_medidor") {
          const situacion = cuerpo.causa ? SITUACION_DE_CAUSA[/** @type {Causa} */ (cuerpo.causa)] : undefined;
          throw new RivivuError(situacion && situacion !== "funciona" ? situacion : "sin_lectura", { causa: cuerpo.causa });
        }
        throw new RivivuError("sin_lectura", { accion: `El agente dice: ${cuerpo.error}` });
      } catch (e) {
        // The user has not answered the browser yet (or closed its prompt): the read waits for
        // the answer and goes on by itself after "Permitir".
        if (!(e instanceof RivivuError) || e.codigo !== "permiso_pendiente") throw e;
        if (!(await esperarRespuesta(signal))) throw new RivivuError("permiso_denegado", { permiso: await permiso() });
      }
    }
  }

  /**
   * @param {Codigo} situacion
   * @param {Permiso} p
   * @param {{ estado?: Estado, causa?: Causa, localPermitida?: boolean, mensaje?: string, accion?: string }} [datos]
   * @returns {Situacion}
   */
  function situacionDe(situacion, p, datos = {}) {
    /** @type {Situacion} */
    const s = { situacion, ...textosDe(situacion, datos), permiso: p };
    if (datos.estado) s.estado = datos.estado;
    if (datos.causa) s.causa = datos.causa;
    if (situacion === "permiso_denegado") s.ajustes = enlaceAjustes();
    return s;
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
      const e = await estado({ signal, tiempo: plazoSonda });
      const causa = e.causa;
      return situacionDe(causa ? SITUACION_DE_CAUSA[causa] ?? "funciona" : "funciona", await permiso(), { estado: e, causa });
    } catch (e) {
      if (!(e instanceof RivivuError)) throw e;
      if (e.codigo === "cancelado") throw e;
      // A state that does not come in time: the agent took the connection and does not answer.
      if (e.codigo === "tiempo_agotado") return situacionDe("agente_colgado", p);
      return situacionDe(e.codigo, e.permiso ?? p, { estado: e.estado, causa: e.causa, mensaje: e.mensaje, accion: e.accion });
    }
  }

  /**
   * Reports the situation now and whenever it changes: at once when the browser's permission
   * changes; asking the agent every second while it answers, and ever less often (3, 5, 8, then
   * every 10 s) while it does not, so that a page left open does not fill its console; nothing
   * at all while the permission is denied or still to be asked. Returns the function that stops it.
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
        const nueva = JSON.stringify([s.situacion, s.mensaje, s.accion, s.permiso, s.estado]);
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

  return { estado, leer, diagnosticar, observar, permiso, enlaceAjustes };
}

const cliente = crearCliente();

/** GET /estado: the agent's state, at once. */
export const estado = cliente.estado;
/** POST /leer: waits up to `esperar` seconds for a reading, which is handed out once. */
export const leer = cliente.leer;
/** What stands between this page and the agent, with its texts for the user. */
export const diagnosticar = cliente.diagnosticar;
/** Reports the situation as it changes; returns the function that stops it. */
export const observar = cliente.observar;
/** The browser's permission for this page to reach the agent. */
export const permiso = cliente.permiso;
/** The address of the site's settings in Chrome, for the top-level site (a page cannot open it itself). */
export const enlaceAjustes = cliente.enlaceAjustes;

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
