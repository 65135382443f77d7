// The client alone, against stand-ins for the browser (fetch, the permission, AbortController,
// frame policy, location) and a virtual clock: every situation, every failure, cancelling, the
// time limits, an old agent, the permission prompt answered late, and the watch's pacing.
// Runs on Node 18 and later: node --test examples/rivivu/test/cliente.test.mjs

import { test } from "node:test";
import * as assert from "node:assert/strict";
// RIVIVU_MODULO names another build of the same module (the minified one) to run these tests on.
const modulo = await import(process.env.RIVIVU_MODULO ? new URL(process.env.RIVIVU_MODULO, `file://${process.cwd()}/`).href : "../rivivu.js");
const { crearCliente, RivivuError, TEXTOS, TEXTOS_NAVEGADOR, CODIGOS, CAUSAS_QUE_PIDEN_ACTUAR, SITUACION_DE_CAUSA,
  versionSuficiente, detectarNavegador } = modulo;

// ---------------------------------------------------------------------------------------------
// Stand-ins

// Timers on a virtual clock; `ahora` in seconds.
class Reloj {
  ahora = 0;
  #siguiente = 1;
  #timers = new Map();
  setTimeout = (f, ms) => {
    const id = this.#siguiente++;
    this.#timers.set(id, { f, cuando: this.ahora + ms / 1000 });
    return id;
  };
  clearTimeout = (id) => this.#timers.delete(id);
  get pendientes() { return this.#timers.size; }
  // Runs the earliest timer due at or before `hasta`; false when there is none.
  paso(hasta) {
    let primero = null;
    for (const [id, t] of this.#timers) if (!primero || t.cuando < primero[1].cuando) primero = [id, t];
    if (!primero || primero[1].cuando > hasta) return false;
    this.#timers.delete(primero[0]);
    this.ahora = Math.max(this.ahora, primero[1].cuando);
    primero[1].f();
    return true;
  }
}

const vaciar = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };

// Runs the clock until `promesa` settles (or `limite` virtual seconds pass); its outcome and when.
async function correr(reloj, promesa, limite = 600) {
  let fin = null;
  promesa.then((valor) => (fin = { valor }), (error) => (fin = { error }));
  const hasta = reloj.ahora + limite;
  for (;;) {
    await vaciar();
    if (fin) return { ...fin, t: reloj.ahora };
    if (!reloj.paso(hasta)) {
      reloj.ahora = hasta;
      return { pendiente: true, t: reloj.ahora };
    }
  }
}
// Moves the clock on by `s` seconds, running what falls due.
async function avanzar(reloj, s) {
  const hasta = reloj.ahora + s;
  for (;;) {
    await vaciar();
    if (!reloj.paso(hasta)) break;
  }
  reloj.ahora = hasta;
  await vaciar();
}

// The browser's AbortController and signal, as far as the client uses them.
class Senal extends EventTarget {
  aborted = false;
}
class Control {
  static creados = 0;
  signal = new Senal();
  constructor() { Control.creados++; }
  abort() {
    if (this.signal.aborted) return;
    this.signal.aborted = true;
    this.signal.dispatchEvent(new Event("abort"));
  }
}

class Estado extends EventTarget {
  constructor(state) { super(); this.state = state; }
  cambiar(state) { this.state = state; this.dispatchEvent(new Event("change")); }
}

const ESTADO = { ok: true, version: "1.2.0", estado: "listo", mensaje: "Lectura lista · medidor ABC", conectado: true, disponible: true, causa: "lista" };
const LECTURA = { ok: true, serie: "ABC", registros: [2, 3, 4], leido: "2026-03-02T12:00:05Z" };

// The agent as the browser lets the page see it. `agente` says how each request goes:
//   "responde"   answers with `estado` / `leer` (a body or a function of the request)
//   "rechaza"    connection refused: a TypeError, also for no-cors
//   "ajeno"      the agent refuses the origin: a TypeError, but a no-cors request gets through
//   "colgado"    accepts and never answers (until the request is aborted)
// A list gives one behaviour per request, the last one repeating.
//   comoLeer     how POST /leer goes, in place of `agente`, when given
//   flaqueo(n)   true when the port is closed for the n-th request (a flapping port)
// `estado` may be a function of the virtual time.
function navegador({ agente = "responde", estado = ESTADO, leer = LECTURA, permiso = "granted", local = "prompt",
  marco = true, hostname = "rivivu.tarsen.com", ancestros = [], nav = "chrome", comoLeer, flaqueo, ...mas } = {}) {
  const reloj = new Reloj();
  const pedidos = [];
  const permisos = { loopback: new Estado(permiso), local: new Estado(local) };
  let comportamientos = Array.isArray(agente) ? agente : [agente];
  let desde = 0;
  const fetch = (url, init = {}) => {
    const n = pedidos.length - desde;
    pedidos.push({ url, init, t: reloj.ahora });
    let como = url.endsWith("/leer") && comoLeer ? comoLeer : comportamientos[Math.min(n, comportamientos.length - 1)];
    if (flaqueo?.(pedidos.length - 1)) como = "rechaza";
    return new Promise((resolver, rechazar) => {
      const abortar = () => rechazar(Object.assign(new Error("The operation was aborted."), { name: "AbortError" }));
      if (init.signal?.aborted) return abortar();
      init.signal?.addEventListener("abort", abortar);
      // The browser holds the request while its prompt is up.
      const seguir = () => {
        if (permisos.loopback.state === "denied") return rechazar(new TypeError("Failed to fetch"));
        if (como === "colgado") return;
        if (como === "rechaza" || (como === "ajeno" && init.mode !== "no-cors")) return rechazar(new TypeError("Failed to fetch"));
        if (init.mode === "no-cors") return resolver({ type: "opaque", json: async () => { throw new SyntaxError("opaque"); } });
        const cuerpo = url.endsWith("/leer") ? leer : estado;
        const valor = typeof cuerpo === "function" ? cuerpo(reloj.ahora, init) : cuerpo;
        if (valor === "basura") return resolver({ json: async () => { throw new SyntaxError("Unexpected token"); } });
        // { tras, cuerpo }: the answer comes `tras` seconds later.
        if (valor?.tras !== undefined) return reloj.setTimeout(() => resolver({ json: async () => structuredClone(valor.cuerpo) }), valor.tras * 1000);
        resolver({ json: async () => structuredClone(valor) });
      };
      if (permisos.loopback.state === "prompt" && hostname !== "localhost") {
        const desde = reloj.ahora;
        const alResponder = () => {
          // "Permitir" lets the request through, unless it was held more than 10 s: Chromium
          // then fails it all the same. Closing the prompt fails it and leaves "prompt".
          permisos.loopback.removeEventListener("change", alResponder);
          if (reloj.ahora - desde > 10) return rechazar(new TypeError("Failed to fetch"));
          seguir();
        };
        permisos.loopback.addEventListener("change", alResponder);
        navegadorPrompt.push(() => { permisos.loopback.removeEventListener("change", alResponder); rechazar(new TypeError("Failed to fetch")); });
      } else {
        seguir();
      }
    });
  };
  const navegadorPrompt = [];
  const cliente = crearCliente({
    fetch,
    permisos: {
      async query({ name }) {
        if (name === "loopback-network") return permisos.loopback;
        if (name === "local-network") return permisos.local;
        throw new TypeError(`unknown permission ${name}`);
      },
    },
    AbortController: Control,
    setTimeout: reloj.setTimeout,
    clearTimeout: reloj.clearTimeout,
    ubicacion: { hostname, origin: `https://${hostname}`, ancestorOrigins: ancestros },
    documento: { featurePolicy: { allowsFeature: (f) => (f === "loopback-network" ? marco : true), features: () => ["loopback-network"] } },
    navegador: nav,
    azar: () => 0.5,
    ...mas,
  });
  // Closes the prompt without an answer: the held requests fail, the permission stays "prompt".
  const cerrarPrompt = () => navegadorPrompt.splice(0).forEach((f) => f());
  const cambiarAgente = (como) => {
    comportamientos = [como];
    desde = pedidos.length;
  };
  const cambiarEstado = (e) => (estado = e);
  return { reloj, pedidos, permisos, cliente, cerrarPrompt, cambiarAgente, cambiarEstado };
}

const codigoDe = (r) => (r.error instanceof RivivuError ? r.error.codigo : `no es RivivuError: ${r.error ?? JSON.stringify(r.valor)}`);

// ---------------------------------------------------------------------------------------------
// diagnosticar(): one situation for each cause and each failure

test("diagnosticar: cada situación", async (t) => {
  const filas = [
    // name, browser and agent, expected situation, expected texts (when they are not the table's own)
    ["funciona, lectura lista", {}, "funciona", {
      mensaje: "El agente Rivivu Quibel está funcionando en esta computadora (versión 1.2.0).",
      accion: "Hay una lectura lista para esta página." }],
    ["funciona, leyendo", { estado: { ...ESTADO, estado: "leyendo", causa: "leyendo" } }, "funciona", { accion: "Leyendo el medidor…" }],
    ["agente sin causa (anterior a ella)", { estado: { ...ESTADO, causa: undefined } }, "funciona", {}],
    ["desenchufado", { estado: { ...ESTADO, causa: "desenchufado" } }, "desenchufado", {}],
    ["esperando Lnk", { estado: { ...ESTADO, estado: "error", causa: "esperando_lnk" } }, "esperando_lnk", {
      mensaje: "Esperando que el medidor muestre Lnk…" }],
    ["ya leído", { estado: { ...ESTADO, causa: "ya_leido" } }, "ya_leido", {}],
    ["sin permiso USB", { estado: { ...ESTADO, causa: "sin_permiso" } }, "sin_permiso_usb", {}],
    ["sin la regla de udev", { estado: { ...ESTADO, causa: "sin_regla" } }, "sin_permiso_usb", {
      mensaje: "El agente no tiene permiso para usar el medidor: falta la regla de udev del paquete.",
      accion: "Instalá el paquete de Rivivu Quibel, desenchufá el medidor y volvé a enchufarlo." }],
    ["enchufado antes de instalar", { estado: { ...ESTADO, causa: "reenchufar" } }, "sin_permiso_usb", {
      mensaje: "El agente todavía no tiene permiso para usar el medidor.",
      accion: "Desenchufá el medidor y volvé a enchufarlo. Si sigue igual, usalo desde la sesión que está en la pantalla de la computadora." }],
    ["otra sesión al frente", { estado: { ...ESTADO, causa: "otra_sesion" } }, "sin_permiso_usb", {
      mensaje: "El medidor lo tiene la sesión que está en la pantalla de la computadora, no esta.",
      accion: "Abrí Rivivu Quibel y esta página en esa sesión." }],
    ["ocupado", { estado: { ...ESTADO, causa: "ocupado" } }, "medidor_ocupado", {}],
    ["otra sesión lo usa", { estado: { ...ESTADO, causa: "en_otra_sesion" } }, "medidor_ocupado", {
      mensaje: "Otra sesión de esta computadora está usando el medidor.", accion: "Volvé a esa sesión para leerlo, o cerrala." }],
    ["permiso por preguntar", { permiso: "prompt" }, "permiso_pendiente", {}, { pedidos: 0 }],
    ["permiso denegado", { permiso: "denied" }, "permiso_denegado", {}, { pedidos: 0 }],
    ["apps bloqueadas, red local permitida", { permiso: "denied", local: "granted" }, "permiso_denegado", {
      mensaje: "Este sitio tiene permitida la «Red local», pero el agente Rivivu Quibel necesita «Apps en el dispositivo», que está bloqueado." }],
    ["marco sin allow", { marco: false }, "bloqueado_por_marco", {}, { pedidos: 0 }],
    ["sin agente", { agente: "rechaza" }, "sin_agente", {}, { pedidos: 18, t: 2 }],
    ["origen rechazado", { agente: "ajeno" }, "origen_rechazado", {}, { pedidos: 10, t: 0.8 }],
    ["agente colgado", { agente: "colgado" }, "agente_colgado", {}, { pedidos: 1, t: 4 }],
    ["agente que contesta basura", { estado: "basura" }, "agente_colgado", {
      mensaje: "El agente Rivivu Quibel contestó algo que no se entiende." }],
    ["agente viejo", { estado: { ...ESTADO, version: "0.9.3" } }, "version_vieja", {
      mensaje: "El agente Rivivu Quibel de esta computadora (versión 0.9.3) es demasiado viejo para esta página, que necesita la 1.0.0 o una posterior." }],
    ["agente de desarrollo", { estado: { ...ESTADO, version: "dev" } }, "funciona", {}],
    ["página local, sin permiso que pedir", { permiso: "prompt", hostname: "localhost" }, "funciona", {}],
  ];
  for (const [nombre, escena, situacion, textos, extra = {}] of filas) {
    await t.test(nombre, async () => {
      const n = navegador(escena);
      const r = await correr(n.reloj, n.cliente.diagnosticar());
      assert.equal(r.valor?.situacion, situacion, JSON.stringify(r));
      const propios = TEXTOS_NAVEGADOR.chrome[situacion] ?? TEXTOS[situacion];
      assert.equal(r.valor.mensaje, textos.mensaje ?? (situacion === "funciona" ? r.valor.mensaje : propios.mensaje));
      assert.equal(r.valor.accion, textos.accion ?? (situacion === "funciona" ? r.valor.accion : propios.accion));
      if (extra.pedidos !== undefined) assert.equal(n.pedidos.length, extra.pedidos, "requests sent");
      if (extra.t !== undefined) assert.equal(r.t, extra.t, "virtual seconds taken");
      assert.equal(n.reloj.pendientes, 0, "no timer left behind");
    });
  }
});

test("diagnosticar: la ayuda de un permiso denegado nombra el sitio de arriba, también desde un marco", async () => {
  const solo = navegador({ permiso: "denied" });
  assert.equal((await solo.cliente.diagnosticar()).ajustes, "chrome://settings/content/siteDetails?site=https%3A%2F%2Frivivu.tarsen.com");
  const enMarco = navegador({ permiso: "denied", ancestros: ["https://portal.example", "https://arriba.example:8443"] });
  assert.equal((await enMarco.cliente.diagnosticar()).ajustes, "chrome://settings/content/siteDetails?site=https%3A%2F%2Farriba.example%3A8443");
});

test("una conexión rechazada se reintenta una vez: el agente que vuelve tras una actualización se encuentra", async () => {
  const n = navegador({ agente: ["rechaza", "rechaza", "responde"] });
  const r = await correr(n.reloj, n.cliente.estado());
  assert.equal(r.valor?.version, "1.2.0", JSON.stringify(r));
  assert.equal(r.t, 0.25);
  assert.deepEqual(n.pedidos.map((p) => p.init.mode ?? "cors"), ["cors", "no-cors", "cors"]);
});

// ---------------------------------------------------------------------------------------------
// estado() and leer(): every failure a RivivuError

test("estado y leer: cada falla es un RivivuError con su código", async (t) => {
  const sinMedidor = (causa) => ({ ok: false, error: "sin_medidor", ...(causa ? { causa } : {}) });
  const filas = [
    ["estado: agente colgado, plazo por omisión", { agente: "colgado" }, (c) => c.estado(), "tiempo_agotado", 5],
    ["estado: plazo propio", { agente: "colgado" }, (c) => c.estado({ tiempo: 1.5 }), "tiempo_agotado", 1.5],
    ["estado: sin agente", { agente: "rechaza" }, (c) => c.estado(), "sin_agente", 2],
    ["estado: permiso denegado", { permiso: "denied" }, (c) => c.estado(), "permiso_denegado", 0],
    ["estado: marco sin allow", { marco: false }, (c) => c.estado(), "bloqueado_por_marco", 0],
    ["estado: agente viejo", { estado: { ...ESTADO, version: "0.9" } }, (c) => c.estado(), "version_vieja", 0],
    ["leer: agente viejo, sin esperar la lectura", { estado: { ...ESTADO, version: "0.9" } }, (c) => c.leer(), "version_vieja", 0],
    ["leer: desenchufado", { leer: sinMedidor("desenchufado") }, (c) => c.leer({ esperar: 2 }), "desenchufado", 0],
    ["leer: no muestra Lnk", { leer: sinMedidor("esperando_lnk") }, (c) => c.leer(), "esperando_lnk", 0],
    ["leer: ocupado", { leer: sinMedidor("ocupado") }, (c) => c.leer(), "medidor_ocupado", 0],
    ["leer: sin permiso USB", { leer: sinMedidor("reenchufar") }, (c) => c.leer(), "sin_permiso_usb", 0],
    ["leer: se vence leyendo", { leer: sinMedidor("leyendo") }, (c) => c.leer(), "sin_lectura", 0],
    ["leer: agente sin causa", { leer: sinMedidor() }, (c) => c.leer(), "sin_lectura", 0],
    ["leer: otra falla del agente", { leer: { ok: false, error: "se cortó" } }, (c) => c.leer(), "sin_lectura", 0],
    ["leer: el agente no contesta la lectura", { comoLeer: "colgado" }, (c) => c.leer({ esperar: 30 }), "agente_colgado", 40],
    ["leer: el agente no contesta el estado (como diagnosticar)", { agente: "colgado" }, (c) => c.leer(), "agente_colgado", 4],
    ["leer: el agente se cuelga mientras espera", { agente: ["responde", "responde", "colgado"], comoLeer: "colgado" }, (c) => c.leer(), "agente_colgado", 5],
    ["leer: origen rechazado", { agente: "ajeno" }, (c) => c.leer(), "origen_rechazado", 0.8],
  ];
  for (const [nombre, escena, llamar, codigo, segundos] of filas) {
    await t.test(nombre, async () => {
      const n = navegador(escena);
      const r = await correr(n.reloj, llamar(n.cliente));
      assert.equal(codigoDe(r), codigo);
      assert.ok(CODIGOS.includes(r.error.codigo));
      assert.equal(r.error.message, r.error.mensaje);
      assert.equal(r.t, segundos);
      assert.equal(n.reloj.pendientes, 0, "no timer left behind");
    });
  }
});

test("leer: la lectura llega con su serie y registros; pide lo que se le dio en esperar", async () => {
  const n = navegador();
  const r = await correr(n.reloj, n.cliente.leer({ esperar: 12 }));
  assert.deepEqual(r.valor, LECTURA);
  const post = n.pedidos.find((p) => p.url.endsWith("/leer"));
  assert.equal(post.init.method, "POST");
  assert.equal(post.init.headers["Content-Type"], "application/json");
  assert.deepEqual(JSON.parse(post.init.body), { esperar: 12 });
  assert.equal(post.init.targetAddressSpace, "loopback");
});

test("cancelar: antes, durante la espera del agente y durante la pausa del reintento", async (t) => {
  for (const [nombre, escena, llamar, cuando] of [
    ["estado ya cancelado", {}, (c, signal) => c.estado({ signal }), -1],
    ["estado colgado", { agente: "colgado" }, (c, signal) => c.estado({ signal }), 2],
    ["leer esperando el medidor", { comoLeer: "colgado" }, (c, signal) => c.leer({ signal, esperar: 60 }), 30],
    ["en la pausa antes de reintentar", { agente: "rechaza" }, (c, signal) => c.estado({ signal }), 0.25],
  ]) {
    await t.test(nombre, async () => {
      const n = navegador(escena);
      const control = new Control();
      if (cuando < 0) control.abort();
      else n.reloj.setTimeout(() => control.abort(), cuando * 1000);
      const r = await correr(n.reloj, llamar(n.cliente, control.signal));
      assert.equal(codigoDe(r), "cancelado");
      assert.equal(r.t, Math.max(cuando, 0));
      assert.equal(n.reloj.pendientes, 0, "no timer left behind");
    });
  }
});

test("versiones: números separados por puntos; lo que no es número cumple cualquier mínimo", () => {
  for (const [version, minima, cumple] of [["1.0.0", "1.0.0", true], ["1.2", "1.10", false], ["1.10", "1.2", true],
    ["2", "1.9.9", true], ["0.9.9", "1.0", false], ["1.0", "1.0.0", true], ["dev", "9.0", true], ["", "1.0", true]]) {
    assert.equal(versionSuficiente(version, minima), cumple, `${version} >= ${minima}`);
  }
});

// ---------------------------------------------------------------------------------------------
// The permission's prompt: no time runs while the user decides, and the read goes on by itself

test("el aviso del navegador contestado pronto o tarde: la lectura sigue sola tras «Permitir»", async (t) => {
  for (const segundos of [4, 25]) {
    await t.test(`a los ${segundos} s`, async () => {
      const n = navegador({ permiso: "prompt" });
      const lectura = n.cliente.leer({ esperar: 30 });
      n.reloj.setTimeout(() => n.permisos.loopback.cambiar("granted"), segundos * 1000);
      const r = await correr(n.reloj, lectura);
      assert.deepEqual(r.valor, LECTURA, JSON.stringify(r));
      assert.equal(r.t, segundos);
      assert.equal(n.pedidos.filter((p) => p.init.mode === "no-cors").length, 0, "no probe: nothing failed but the held request");
    });
  }
});

test("el aviso cerrado sin contestar: la lectura termina con permiso_sin_respuesta, sin esperar el permiso", async () => {
  const n = navegador({ permiso: "prompt" });
  const pasos = [];
  const lectura = n.cliente.leer({ alAvanzar: (s) => pasos.push(s.situacion) });
  n.reloj.setTimeout(() => n.cerrarPrompt(), 3000);
  const r = await correr(n.reloj, lectura);
  assert.equal(codigoDe(r), "permiso_sin_respuesta");
  assert.equal(r.t, 4, "the close, and one second for a late answer");
  assert.equal(r.error.accion, `Tocá otra vez «Leer el medidor» y, cuando Chrome te pregunte «Permiso para acceder a otros servicios y apps en este dispositivo», elegí «Permitir».`);
  assert.deepEqual(pasos, ["permiso_pendiente"]);
  assert.equal(n.reloj.pendientes, 0, "no timer left behind");
  // The user asks again: the prompt comes back, and this time «Permitir».
  const otra = n.cliente.leer();
  n.reloj.setTimeout(() => n.permisos.loopback.cambiar("granted"), 2000);
  assert.deepEqual((await correr(n.reloj, otra)).valor, LECTURA);
});

test("un aviso que nadie contesta: la lectura espera al usuario lento, pero no para siempre", async () => {
  const n = navegador({ permiso: "prompt" });
  const r = await correr(n.reloj, n.cliente.leer({ esperar: 5 }));
  assert.equal(codigoDe(r), "permiso_sin_respuesta");
  assert.equal(r.t, 120);
  const propio = navegador({ permiso: "prompt", plazoPregunta: 30 });
  assert.equal((await correr(propio.reloj, propio.cliente.diagnosticar({ preguntar: true }))).valor.situacion, "permiso_sin_respuesta");
  assert.equal(propio.reloj.ahora, 30);
});

test("el aviso contestado con «Bloquear»: permiso_denegado", async () => {
  const n = navegador({ permiso: "prompt" });
  const lectura = n.cliente.leer();
  n.reloj.setTimeout(() => n.permisos.loopback.cambiar("denied"), 12_000);
  const r = await correr(n.reloj, lectura);
  assert.equal(codigoDe(r), "permiso_denegado");
  assert.equal(r.t, 12);
});

// ---------------------------------------------------------------------------------------------
// observar()

test("observar: sondea cada vez menos mientras el agente no está, lo encuentra cuando vuelve, y para", async () => {
  const n = navegador({ agente: "rechaza" });
  const cambios = [];
  const detener = n.cliente.observar((s) => cambios.push([n.reloj.ahora, s.situacion]));
  await avanzar(n.reloj, 60);
  assert.deepEqual(cambios, [[2, "sin_agente"]]);
  // Once found down (eighteen requests: the state and a probe, eight times more after 0.25 s),
  // one probe a look, after 3, 5, 8, then every 10 s.
  assert.deepEqual(n.pedidos.slice(18).map((p) => [p.t, p.init.mode]),
    [[5, "no-cors"], [10, "no-cors"], [18, "no-cors"], [28, "no-cors"], [38, "no-cors"], [48, "no-cors"], [58, "no-cors"]]);

  n.cambiarAgente("responde");
  await avanzar(n.reloj, 10);
  assert.deepEqual(cambios, [[2, "sin_agente"], [68, "funciona"]]);
  // While it answers, one look a second; a change of the agent's state is reported.
  const antes = n.pedidos.length;
  n.cambiarEstado({ ...ESTADO, disponible: false, estado: "error", causa: "esperando_lnk" });
  await avanzar(n.reloj, 5);
  assert.equal(n.pedidos.length - antes, 5);
  assert.deepEqual(cambios.at(-1), [71, "esperando_lnk"]);

  detener();
  const total = n.pedidos.length;
  await avanzar(n.reloj, 60);
  assert.equal(n.pedidos.length, total, "nothing after the stop");
  assert.equal(n.reloj.pendientes, 0);
});

test("observar: no manda nada mientras el permiso está por preguntarse, y sigue en cuanto cambia", async () => {
  const n = navegador({ permiso: "prompt" });
  const cambios = [];
  const control = new Control();
  n.cliente.observar((s) => cambios.push([n.reloj.ahora, s.situacion]), { signal: control.signal });
  await avanzar(n.reloj, 30);
  assert.deepEqual(cambios, [[0, "permiso_pendiente"]]);
  assert.equal(n.pedidos.length, 0);
  n.permisos.loopback.cambiar("granted");
  await avanzar(n.reloj, 0);
  assert.deepEqual(cambios, [[0, "permiso_pendiente"], [30, "funciona"]]);
  control.abort();
  await avanzar(n.reloj, 10);
  assert.equal(n.reloj.pendientes, 0);
});

// ---------------------------------------------------------------------------------------------
// The browser's own words

test("los textos siguen al navegador: cada uno nombra sus propias palabras y ninguna de otro", async (t) => {
  const ajenas = {
    chrome: [/Firefox|Edge|Acceder a este dispositivo|about:/],
    edge: [/Chrome|Firefox|Apps en el dispositivo|chrome:|about:/],
    firefox: [/Chrome|Edge|Apps en el dispositivo|Red local|chrome:|edge:/],
    otro: [/Chrome|Edge|Firefox|Apps en el dispositivo|chrome:|edge:|about:/],
  };
  const ajustes = {
    chrome: "chrome://settings/content/siteDetails?site=https%3A%2F%2Frivivu.tarsen.com",
    edge: "edge://settings/content/siteDetails?site=https%3A%2F%2Frivivu.tarsen.com",
    firefox: "about:preferences#privacy",
    otro: undefined,
  };
  for (const nav of ["chrome", "edge", "firefox", "otro"]) {
    await t.test(nav, async () => {
      const vistas = [];
      for (const escena of [{ permiso: "prompt" }, { permiso: "denied" }, { permiso: "denied", local: "granted" }]) {
        const n = navegador({ ...escena, nav });
        const s = await n.cliente.diagnosticar();
        assert.equal(s.navegador, nav);
        vistas.push(s.mensaje, s.accion, ...(s.pasos ?? []), s.ajustes ?? "");
        if (s.situacion === "permiso_denegado") {
          assert.equal(s.ajustes, ajustes[nav]);
          assert.equal(Boolean(s.pasos?.length), nav !== "otro", "the way back, step by step");
        }
      }
      const cerrado = navegador({ permiso: "prompt", nav });
      const lectura = cerrado.cliente.leer();
      cerrado.reloj.setTimeout(() => cerrado.cerrarPrompt(), 1000);
      const r = await correr(cerrado.reloj, lectura);
      assert.equal(codigoDe(r), "permiso_sin_respuesta");
      vistas.push(r.error.mensaje, r.error.accion);
      for (const texto of vistas) for (const ajena of ajenas[nav]) assert.doesNotMatch(texto, ajena);
    });
  }
  const firefox = await navegador({ permiso: "prompt", nav: "firefox" }).cliente.diagnosticar();
  assert.equal(firefox.accion, "Cuando Firefox te avise que esta página «quiere acceder a otras aplicaciones y servicios en este dispositivo», elegí «Permitir».");
});

test("el navegador se reconoce por lo que soporta, no por su User-Agent", () => {
  const marcas = (...b) => ({ navigator: { userAgentData: { brands: b.map((brand) => ({ brand, version: "156" })) }, userAgent: "Firefox" } });
  for (const [nombre, g, nav] of [
    ["Firefox", { mozInnerScreenX: 0, navigator: { userAgent: "Chrome/156" } }, "firefox"],
    ["Chrome", marcas("Not.A/Brand", "Chromium", "Google Chrome"), "chrome"],
    ["Chromium de Debian", marcas("Chromium", "Not.A/Brand"), "chrome"],
    ["Edge", marcas("Chromium", "Microsoft Edge", "Not.A/Brand"), "edge"],
    ["otro Chromium", marcas("Chromium", "Opera"), "chrome"],
    ["Opera sin la marca Chromium", marcas("Opera", "Not.A/Brand"), "otro"],
    ["Safari", { navigator: { userAgent: "Safari Chrome Firefox" } }, "otro"],
    ["sin navegador", {}, "otro"],
  ]) assert.equal(detectarNavegador(g), nav, nombre);
});

test("los textos del módulo no se cambian; una página pone los suyos con crearCliente({ textos })", async () => {
  assert.ok(Object.isFrozen(TEXTOS) && Object.isFrozen(TEXTOS.sin_agente) && Object.isFrozen(TEXTOS_NAVEGADOR.firefox.pasos));
  assert.throws(() => { "use strict"; TEXTOS.sin_agente.mensaje = "otro"; }, TypeError);
  const n = navegador({ agente: "rechaza", textos: { sin_agente: { accion: "Llamá a soporte." } } });
  const s = (await correr(n.reloj, n.cliente.diagnosticar())).valor;
  assert.deepEqual([s.mensaje, s.accion], [TEXTOS.sin_agente.mensaje, "Llamá a soporte."]);
  const r = await correr(n.reloj, n.cliente.estado());
  assert.equal(r.error.accion, "Llamá a soporte.");
  assert.equal(TEXTOS.sin_agente.accion, "Abrilo desde el menú de aplicaciones; si no lo tenés, instalalo. Después volvé a intentar.");
});

// ---------------------------------------------------------------------------------------------
// leer() ends as soon as the agent knows, and tells the steps meanwhile

test("leer termina en cuanto el agente dice que el usuario tiene que actuar: antes de pedir la lectura", async (t) => {
  for (const causa of CAUSAS_QUE_PIDEN_ACTUAR) {
    await t.test(causa, async () => {
      const n = navegador({ estado: { ...ESTADO, disponible: false, causa }, comoLeer: "colgado" });
      const r = await correr(n.reloj, n.cliente.leer({ esperar: 60 }));
      assert.equal(codigoDe(r), SITUACION_DE_CAUSA[causa]);
      assert.equal(r.error.causa, causa);
      assert.equal(r.t, 0);
      assert.ok(!n.pedidos.some((p) => p.url.endsWith("/leer")), "no read is asked for");
    });
  }
});

test("leer termina en cuanto el agente dice que el usuario tiene que actuar: mientras espera", async () => {
  // Another program takes the meter 5 s into the wait: two looks in a row see it.
  const n = navegador({ estado: (t) => ({ ...ESTADO, disponible: false, causa: t < 5 ? "esperando_lnk" : "ocupado" }), comoLeer: "colgado" });
  const pasos = [];
  const r = await correr(n.reloj, n.cliente.leer({ esperar: 60, alAvanzar: (s) => pasos.push(s.situacion) }));
  assert.equal(codigoDe(r), "medidor_ocupado");
  assert.equal(r.t, 6);
  assert.deepEqual(pasos, ["esperando_lnk", "medidor_ocupado"]);
  assert.equal(n.reloj.pendientes, 0, "no timer left behind");
  // "ya_leido" seen once as this very read is handed its reading does not cut it off: the meter
  // is read at 3 s, the answer takes half a second more to come.
  const m = navegador({ estado: (t) => ({ ...ESTADO, disponible: false, causa: t < 3 ? "leyendo" : "ya_leido" }),
    leer: { tras: 3.5, cuerpo: LECTURA } });
  const r2 = await correr(m.reloj, m.cliente.leer({ esperar: 60 }));
  assert.deepEqual(r2.valor, LECTURA, JSON.stringify(r2));
  assert.equal(r2.t, 3.5);
  assert.equal(m.reloj.pendientes, 0, "no timer left behind");
});

test("leer cuenta los pasos: enchufar, Lnk, leyendo, una vez cada uno", async () => {
  const causas = [[0, "desenchufado"], [2.5, "esperando_lnk"], [4.5, "leyendo"]];
  const causaEn = (t) => causas.filter(([desde]) => t >= desde).at(-1)[1];
  let listo = null;
  const n = navegador({ estado: (t) => ({ ...ESTADO, disponible: false, conectado: t >= 2.5, estado: "esperando", causa: causaEn(t),
    mensaje: `línea del agente a los ${t} s` }), comoLeer: "colgado" });
  const pasos = [];
  const lectura = n.cliente.leer({ esperar: 30, alAvanzar: (s) => pasos.push([n.reloj.ahora, s.situacion, s.causa]) });
  n.reloj.setTimeout(() => (listo = true), 7000);
  const r = await correr(n.reloj, lectura, 8);
  assert.ok(r.pendiente && listo);
  assert.deepEqual(pasos, [[0, "desenchufado", "desenchufado"], [3, "esperando_lnk", "esperando_lnk"], [5, "funciona", "leyendo"]]);
});

// ---------------------------------------------------------------------------------------------
// A port that is closed for a moment is no refused origin

// A port closed 20 ms of every 100 ms, seen by requests at random moments: each request finds it
// closed with chance 0.2 (a fixed seed keeps the run the same).
const flaqueo = (semilla) => {
  let x = semilla;
  return () => ((x = (x * 1103515245 + 12345) % 2 ** 31) / 2 ** 31) < 0.2;
};

test("un puerto que se cierra un momento: ni origen_rechazado ni sin_agente; leer reintenta y lee", async () => {
  const n = navegador({ flaqueo: flaqueo(7) });
  const codigos = new Map();
  for (let i = 0; i < 150; i++) {
    const r = await correr(n.reloj, n.cliente.estado());
    const c = r.error ? codigoDe(r) : "bien";
    codigos.set(c, (codigos.get(c) ?? 0) + 1);
  }
  assert.deepEqual([...codigos], [["bien", 150]]);
  for (let i = 0; i < 20; i++) {
    const r = await correr(n.reloj, n.cliente.leer({ esperar: 5 }));
    assert.deepEqual(r.valor, LECTURA, JSON.stringify(r));
  }
  // An agent that refuses this origin four times, the probes answering, then serves it: no refusal.
  const casi = navegador({ agente: ["ajeno", "responde", "ajeno", "responde", "ajeno", "responde", "ajeno", "responde", "responde"] });
  assert.equal((await correr(casi.reloj, casi.cliente.estado())).valor?.version, "1.2.0");
});

// ---------------------------------------------------------------------------------------------
// observar() calls back when what the page shows changes

test("observar: el mismo estado con otra línea del agente no vuelve a llamar; otra causa, sí", async () => {
  let linea = 0;
  let causa = "lista";
  const n = navegador({ estado: () => ({ ...ESTADO, mensaje: `línea ${linea++}`, causa }) });
  const cambios = [];
  const detener = n.cliente.observar((s) => cambios.push([n.reloj.ahora, s.situacion, s.causa]));
  await avanzar(n.reloj, 5);
  assert.deepEqual(cambios, [[0, "funciona", "lista"]]);
  causa = "leyendo";
  await avanzar(n.reloj, 2);
  assert.deepEqual(cambios, [[0, "funciona", "lista"], [6, "funciona", "leyendo"]]);
  detener();
});

test("el paquete y el módulo dicen la misma versión", async () => {
  const { readFile } = await import("node:fs/promises");
  const paquete = JSON.parse(await readFile(new URL("../package.json", import.meta.url), "utf8"));
  const { VERSION } = await import("../rivivu.js");
  assert.equal(paquete.version, VERSION);
});
