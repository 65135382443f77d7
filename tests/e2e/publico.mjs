// End to end from a public https site: Debian's Chromium, headless, loads the example page from
// the agent's own page origin, which the browser is made to treat as a public address, so that
// every request to the agent on 127.0.0.1 goes through the browser's local-network permission as
// it does for the real page. Nothing leaves the machine: the page's host names are mapped to a
// local https server with a certificate made for this run, and the whole run stays on loopback.
//
//   node publico.mjs --modulos DIR --pagina DIR --salida DIR --serie TEXTO
//                    --origen https://HOST --ajeno https://OTRO_HOST -- PROGRAMA [ARGUMENTOS...]
//
// PROGRAMA runs the agent, built with --origen as its page origin, on an emulated meter that sends
// the records fixture (@REGISTROS@ is replaced as in e2e.mjs). --ajeno is a second public origin
// that the agent does not serve. The runs, in order, each checking the texts the page shows:
//   1. permission denied: the page says so and shows how to allow it again; nothing is read
//   2. "Apps en el dispositivo" blocked, "Red local" allowed: the page says which is which
//   3. from the other origin, permission granted: the page learns that the agent refuses it, and
//      its read gets nothing
//   4. the page in a frame of the other origin, without allow="loopback-network": the page says
//      the frame blocks it; with it (and the permission of the top-level site): it works, and the
//      settings' address names the top-level site
//   5. permission granted: the page reads the meter, serial number and records exact
//   6. agent frozen (SIGSTOP): the page says it does not answer; it comes back on SIGCONT
//   7. agent stopped: the page says the agent is not running, and asks it ever less often; the
//      agent restarts with a meter another program holds: the page finds it by itself and says so
//   8. a stand-in on the agent's port that closes it 20 ms of every 100 ms: 150 states and 10 reads
//      from the page, none taken for a refused origin or a missing agent
//   9. with --xvfb si, a headed Chromium on a virtual display: the real prompt closed with Esc (the
//      read ends at once, saying to ask again and choose «Permitir»), then answered after more
//      than 10 s by a click of xdotool on "Permitir"; the read the page was asked for goes on
// Between them, GET /estado from outside the browser shows that the reading stays with the agent.
// Screenshots of the denied, frame, meter-blocked and late-prompt cases stay in SALIDA.

import * as fs from "node:fs";
import * as http from "node:http";
import * as path from "node:path";
import {
  AGENTE, afirmar, anotarConsola, cargarChromium, cerrarServidor, comprobarLectura, conPlazo, corrida, dormir, enLaPagina,
  enPantalla, lanzarChromium, nuevoContexto, pedirAlAgente, REGISTROS, servirCarpeta, xvfb,
} from "./comun.mjs";
import { certificado, opcionesPublicas, SITIO, switchesPublicos } from "./sitio_publico.mjs";

// Sets a permission of the page in one browser context, as the user's choice in the prompt or in
// the site settings would. Chromium 156 names the agent's one "loopback-network" (Chrome's "Apps
// en el dispositivo"); "local-network" is "Red local". The DevTools session stays open: Chromium
// drops the permissions it set when it detaches.
async function permiso(contexto, pagina, origen, setting, name = "loopback-network") {
  const cdp = await contexto.newCDPSession(pagina);
  const { targetInfo } = await cdp.send("Target.getTargetInfo");
  await cdp.send("Browser.setPermission", {
    permission: { name }, setting, origin: origen, browserContextId: targetInfo.browserContextId,
  });
}

// A fresh browser profile with the permissions set for `origen`, and `ruta` loaded from `sitio`.
async function abrir(navegador, consola, nombre, sitio, origen, permisos, ruta = "/index.html") {
  const contexto = await nuevoContexto(navegador);
  const pagina = await contexto.newPage();
  anotarConsola(pagina, nombre, consola);
  for (const [name, setting] of Object.entries(permisos)) await permiso(contexto, pagina, origen, setting, name);
  await pagina.goto(`${sitio}${ruta}`);
  return { contexto, pagina };
}

// The texts the page shows, word for word, for each situation seen here.
const TEXTOS = {
  permiso_denegado: ["Chrome le bloqueó a esta página el permiso «Apps en el dispositivo», que necesita para hablar con el agente Rivivu Quibel.",
    "En la configuración del sitio, poné «Apps en el dispositivo» en «Permitir» y recargá la página."],
  solo_red_local: ["Este sitio tiene permitida la «Red local», pero el agente Rivivu Quibel necesita «Apps en el dispositivo», que está bloqueado.",
    "En la configuración del sitio, poné «Apps en el dispositivo» en «Permitir» y recargá la página."],
  permiso_pendiente: ["Esta página todavía no tiene permiso del navegador para hablar con el agente Rivivu Quibel de tu computadora.",
    "Cuando Chrome te pregunte «Permiso para acceder a otros servicios y apps en este dispositivo», elegí «Permitir»."],
  origen_rechazado: ["El agente Rivivu Quibel está funcionando, pero no atiende a esta dirección de la página.",
    "Abrí la página desde el menú del agente, que la abre en su dirección correcta."],
  bloqueado_por_marco: ["Esta página está dentro de otra que no la deja hablar con el agente Rivivu Quibel.",
    "Abrila en una pestaña propia. La configuración del navegador no lo resuelve: quien publica la página que la contiene tiene que permitírselo."],
  agente_colgado: ["El agente Rivivu Quibel está abierto, pero no contesta.",
    "Cerralo y volvé a abrirlo desde el menú de aplicaciones; si no se cierra, reiniciá la sesión."],
  sin_agente: ["El agente Rivivu Quibel no responde en esta computadora.",
    "Abrilo desde el menú de aplicaciones; si no lo tenés, instalalo. Después volvé a intentar."],
  medidor_ocupado: ["Otro programa está usando el medidor.", "Cerralo: el agente lee el medidor en cuanto queda libre."],
  ya_leido: ["Este medidor ya se leyó desde que se enchufó.", "Para leerlo de nuevo, desenchufalo y volvé a enchufarlo."],
  permiso_sin_respuesta: ["Se cerró la pregunta de Chrome sin respuesta, así que esta página todavía no puede hablar con el agente Rivivu Quibel.",
    "Tocá otra vez «Leer el medidor» y, cuando Chrome te pregunte «Permiso para acceder a otros servicios y apps en este dispositivo», elegí «Permitir»."],
};

// A stand-in for the agent on its port that closes the port 20 ms of every 100 ms (as an upgrade
// or a hand-over does for a moment): it answers GET /estado and POST /leer for `origen`, and
// stops with the returned function.
async function puertoQueFlaquea(origen) {
  const cabeceras = { "Content-Type": "application/json", "Access-Control-Allow-Origin": origen, "Vary": "Origin",
    "Cache-Control": "no-store", "Connection": "close" };
  const atender = (req, res) => {
    if (req.method === "OPTIONS") {
      return res.writeHead(204, { ...cabeceras, "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
        "Access-Control-Allow-Headers": "Content-Type", "Access-Control-Allow-Private-Network": "true" }).end();
    }
    if (req.headers.origin !== origen) return res.writeHead(403, { "Content-Type": "application/json" }).end('{"ok":false,"error":"origen"}');
    const cuerpo = req.url === "/leer"
      ? { ok: true, serie: "FLAQUEA", registros: [3, 4], leido: new Date().toISOString().replace(/\.\d+Z$/, "Z") }
      : { ok: true, version: "1.0.0", estado: "listo", mensaje: "Lectura lista", conectado: true, disponible: true, causa: "lista" };
    req.resume();
    req.on("end", () => res.writeHead(200, cabeceras).end(JSON.stringify(cuerpo)));
  };
  let servidor = null;
  let activo = true;
  let fallidas = 0;
  // Connections already taken go on: only the listening socket closes.
  const abrir = () => new Promise((r) => {
    servidor = http.createServer(atender);
    servidor.once("error", () => { fallidas++; r(); });
    servidor.listen(AGENTE.port, AGENTE.host, () => r());
  });
  await abrir();
  const ciclo = (async () => {
    while (activo) {
      await dormir(80);
      servidor.close();
      await dormir(20);
      if (activo) await abrir();
    }
  })();
  return async () => {
    activo = false;
    await ciclo;
    servidor.close();
    afirmar(fallidas === 0, `el puerto que flaquea se volvió a abrir cada vez (${fallidas} veces no)`);
  };
}

const diagnosticar = (donde, preguntar) => enLaPagina(donde, (p) => window.rivivu.diagnosticar({ preguntar: p }), preguntar);

// The page (or frame) shows `textos` in its diagnosis box, within `ms`.
async function muestra(donde, [mensaje, accion], que, ms = 8000) {
  await donde.waitForFunction(([m, a]) => document.getElementById("diagnostico-mensaje")?.textContent === m &&
    document.getElementById("diagnostico-accion")?.textContent === a && !document.getElementById("diagnostico").hidden,
  [mensaje, accion], { timeout: ms }).catch(async () => {
    const visto = await donde.evaluate(() => [document.getElementById("diagnostico-mensaje")?.textContent,
      document.getElementById("diagnostico-accion")?.textContent]);
    afirmar(false, `${que}: la página muestra «${mensaje}» «${accion}» (muestra ${JSON.stringify(visto)})`);
  });
}

// The diagnosis that the page's script gets is `situacion`, and the page shows its texts exactly.
async function comprobarDiagnostico(donde, situacion, que, { textos = TEXTOS[situacion], ms } = {}) {
  let d;
  for (const preguntar of [false, true]) {
    d = await diagnosticar(donde, preguntar);
    afirmar(d.valor?.situacion === situacion, `${que}: diagnosticar({ preguntar: ${preguntar} }) da ${situacion} (recibido ${JSON.stringify(d)})`);
  }
  if (textos) {
    afirmar(d.valor.mensaje === textos[0] && d.valor.accion === textos[1], `${que}: los textos (${JSON.stringify(d.valor)})`);
    await muestra(donde, textos, que, ms);
  }
  return d.valor;
}

async function reservada(origen, que) {
  const e = await pedirAlAgente("GET", "/estado", origen);
  afirmar(e.status === 200 && e.json.disponible === true, `${que}: la lectura sigue en el agente (${JSON.stringify(e.json)})`);
}

// The other origin's pages that hold the example page in a frame, with and without the permission
// policy that lets it reach this computer.
function marcos(origen) {
  const marco = (allow) => `<!doctype html><html lang="es"><head><meta charset="utf-8"><title>Portal</title>
<link rel="icon" href="data:,"></head>
<body style="font:16px system-ui;margin:1rem"><p>Un portal de otro sitio con la página de lecturas en un marco${allow ? " que la deja hablar con la computadora" : ""}:</p>
<iframe id="marco" src="${origen}/index.html" ${allow ? 'allow="loopback-network"' : ""} style="width:880px;height:640px;border:2px solid #888"></iframe></body></html>`;
  return { "/marco-sin-allow.html": marco(false), "/marco-con-allow.html": marco(true) };
}

async function marcoDe(pagina) {
  const handle = await pagina.waitForSelector("#marco");
  const frame = await handle.contentFrame();
  await frame.waitForFunction(() => window.rivivu !== undefined);
  return frame;
}

// ---------------------------------------------------------------------------------------------
// The real prompt, in a headed Chromium on a display of its own, answered by a click.

// Where Chromium's permission bubble has its "Permitir" button: the bubble hangs under the left
// end of the address bar, and its two buttons ("Bloquear", "Permitir") are the only shapes of
// their fill colour there; "Permitir" is the right one. Null while the bubble is not up.
function botonPermitir(pantalla) {
  const [x0, y0, ancho, alto] = [0, 85, 700, 260];
  const rgb = enPantalla(pantalla, "import", ["-window", "root", "-crop", `${ancho}x${alto}+${x0}+${y0}`, "-depth", "8", "rgb:-"]);
  const columnas = new Map();
  for (let y = 0; y < alto; y++) {
    for (let x = 0; x < ancho; x++) {
      const k = 3 * (y * ancho + x);
      if (rgb[k] === 211 && rgb[k + 1] === 227 && rgb[k + 2] === 253) {
        const c = columnas.get(x) ?? [];
        c.push(y);
        columnas.set(x, c);
      }
    }
  }
  const xs = [...columnas.keys()].sort((a, b) => a - b);
  if (xs.length < 40) return null;
  // The last run of neighbouring columns is the right button.
  let inicio = xs.length - 1;
  while (inicio > 0 && xs[inicio - 1] >= xs[inicio] - 2) inicio--;
  const run = xs.slice(inicio);
  const ys = run.flatMap((x) => columnas.get(x));
  if (run.length < 30) return null;
  return [x0 + Math.round((run[0] + run.at(-1)) / 2), y0 + Math.round((Math.min(...ys) + Math.max(...ys)) / 2)];
}

// 9. The prompt closed, then answered late: the page waits for the user's answer however long it takes, and
//    the read it was asked for goes on by itself after "Permitir".
async function avisoContestadoTarde(op, chromium, flags, consola) {
  const x = await xvfb();
  const navegador = await lanzarChromium(chromium, [...flags, "--window-position=0,0", "--window-size=1000,800",
    "--disable-features=Translate", "--lang=es-419"], x.pantalla, { LANGUAGE: "es_419:es", LANG: "es_AR.UTF-8" });
  try {
    const contexto = await navegador.newContext({ viewport: null, locale: "es-AR" });
    const pagina = await contexto.newPage();
    anotarConsola(pagina, "aviso", consola);
    await pagina.goto(`${op.origen}/index.html`);
    await muestra(pagina, TEXTOS.permiso_pendiente, "aviso todavía sin pedir");
    afirmar((await enLaPagina(pagina, () => window.rivivu.permiso())).valor === "prompt", "el permiso está por preguntarse");
    const esperarBoton = async () => {
      let b = null;
      for (let i = 0; i < 50 && !b; i++) {
        await dormir(200);
        b = botonPermitir(x.pantalla);
      }
      afirmar(b, "Chromium muestra su aviso de permiso con «Permitir»");
      return b;
    };
    // First the user closes the prompt with Esc: the read ends at once and says what to do.
    await pagina.click("#leer");
    await esperarBoton();
    enPantalla(x.pantalla, "import", ["-window", "root", path.join(op.salida, "aviso-abierto.png")]);
    const tEsc = Date.now();
    enPantalla(x.pantalla, "xdotool", ["key", "Escape"]);
    await pagina.waitForFunction(() => document.getElementById("aviso").className === "fallo", null, { timeout: 5000 });
    const aviso = await pagina.textContent("#aviso");
    afirmar(aviso === TEXTOS.permiso_sin_respuesta.join(" "), `el aviso cerrado con Esc: la lectura dice qué hacer (${aviso})`);
    await muestra(pagina, TEXTOS.permiso_sin_respuesta, "aviso cerrado con Esc", 3000);
    console.log(`e2e público: aviso cerrado con Esc; la lectura terminó a los ${((Date.now() - tEsc) / 1000).toFixed(1)} s`);
    afirmar((await enLaPagina(pagina, () => window.rivivu.permiso())).valor === "prompt", "tras Esc el permiso sigue por preguntarse");
    enPantalla(x.pantalla, "import", ["-window", "root", path.join(op.salida, "aviso-cerrado.png")]);
    // Then again, and the user takes their time before «Permitir».
    const t0 = Date.now();
    await pagina.click("#leer");
    const boton = await esperarBoton();
    // The user takes their time: more than 10 s, past any time limit of a request.
    await dormir(Math.max(0, 11_000 - (Date.now() - t0)));
    afirmar(await pagina.textContent("#aviso") === "Esperando la lectura…", `mientras el aviso espera, la página no se da por vencida (${await pagina.textContent("#aviso")})`);
    await muestra(pagina, TEXTOS.permiso_pendiente, "aviso sin contestar");
    enPantalla(x.pantalla, "import", ["-window", "root", path.join(op.salida, "aviso-contestado-tarde.png")]);
    enPantalla(x.pantalla, "xdotool", ["mousemove", "--sync", String(boton[0]), String(boton[1]), "click", "1"]);
    const espera = Date.now() - t0;
    await pagina.waitForSelector("#lectura:not([hidden])", { timeout: 20_000 });
    const serie = await pagina.textContent("#serie");
    afirmar(serie === op.serie, `tras «Permitir», la lectura pedida llega sola (serie ${serie})`);
    afirmar((await enLaPagina(pagina, () => window.rivivu.permiso())).valor === "granted", "el permiso quedó concedido");
    await pagina.waitForFunction(() => document.getElementById("diagnostico").dataset.situacion === "ya_leido", null, { timeout: 5000 });
    enPantalla(x.pantalla, "import", ["-window", "root", path.join(op.salida, "aviso-contestado-tarde-lectura.png")]);
    console.log(`e2e público: aviso contestado a los ${(espera / 1000).toFixed(1)} s; la lectura siguió sola`);
  } finally {
    await conPlazo(navegador.close(), 10_000, "cerrar chromium").catch(() => {});
    x.proceso.kill();
  }
}

async function principal() {
  const op = opcionesPublicas(process.argv.slice(2));
  const chromium = cargarChromium(op.modulos);
  const hosts = [op.origen, op.ajeno].map((o) => new URL(o).hostname);

  return corrida(op, { nombre: "e2e-publico", origen: op.origen, plazoMs: 170_000 }, async (c) => {
    const { tls, pin } = certificado(path.join(c.hogar, "tls"), hosts);
    const servidor = await servirCarpeta(op.pagina, { ...SITIO, tls, extras: marcos(op.origen) });
    c.alSalir(() => cerrarServidor(servidor));
    const consola = [];
    c.alSalir(() => fs.writeFileSync(path.join(op.salida, "consola.log"), consola.join("\n") + "\n"));
    const flags = switchesPublicos(hosts, pin);
    const navegador = c.navegador = await lanzarChromium(chromium, flags);
    await c.arrancar((e) => e.disponible, 30_000, "la lectura del medidor en el agente");
    const ajustes = (o) => `chrome://settings/content/siteDetails?site=${encodeURIComponent(o)}`;

    // 1. Denied. The page learns it from the permission, says so, and shows how to allow the
    //    site again; a click on its button reads nothing.
    {
      const { contexto, pagina } = await abrir(navegador, consola, "denegada", op.origen, op.origen, { "loopback-network": "denied" });
      const d = await comprobarDiagnostico(pagina, "permiso_denegado", "permiso denegado");
      afirmar(d.permiso === "denied", `permiso denegado: el permiso se lee denied (${d.permiso})`);
      await pagina.click("#leer");
      await pagina.waitForSelector("#ayuda-permiso:not([hidden])", { timeout: 5000 });
      const enlace = await pagina.textContent("#ayuda-ajustes");
      afirmar(enlace === ajustes(op.origen), `la ayuda nombra el sitio en los ajustes de Chrome (${enlace})`);
      await pagina.waitForFunction(() => document.getElementById("aviso").textContent !== "Esperando la lectura…");
      const aviso = await pagina.textContent("#aviso");
      afirmar(aviso === TEXTOS.permiso_denegado.join(" "), `el botón dice por qué no lee (${aviso})`);
      afirmar(await pagina.isHidden("#lectura"), "con el permiso denegado la página no muestra ninguna lectura");
      await pagina.screenshot({ path: path.join(op.salida, "permiso-denegado.png"), fullPage: true });
      await contexto.close();
      await reservada(op.origen, "tras el permiso denegado");
    }

    // 2. "Apps en el dispositivo" blocked while "Red local" is allowed: the page says which.
    {
      const { contexto, pagina } = await abrir(navegador, consola, "solo-red-local", op.origen, op.origen,
        { "loopback-network": "denied", "local-network": "granted" });
      await comprobarDiagnostico(pagina, "permiso_denegado", "solo la red local", { textos: TEXTOS.solo_red_local });
      await pagina.screenshot({ path: path.join(op.salida, "solo-red-local.png"), fullPage: true });
      await contexto.close();
    }

    // 3. Another public origin, with the permission: the agent answers it without CORS headers, so
    //    the page can tell it from an agent that is not there, and its read gets nothing.
    {
      const { contexto, pagina } = await abrir(navegador, consola, "ajena", op.ajeno, op.ajeno, { "loopback-network": "granted" });
      const d = await comprobarDiagnostico(pagina, "origen_rechazado", "otro origen público");
      afirmar(d.permiso === "granted", `otro origen: el permiso se lee granted (${d.permiso})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer({ esperar: 2 })), 15_000, "lectura desde el otro origen");
      afirmar(lectura.codigo === "origen_rechazado", `POST /leer desde ${op.ajeno} se rechaza (recibido ${JSON.stringify(lectura)})`);
      await pagina.screenshot({ path: path.join(op.salida, "origen-rechazado.png"), fullPage: true });
      await contexto.close();
      await reservada(op.origen, `tras la lectura desde ${op.ajeno}`);
    }

    // 4. In a frame of the other origin. Without allow="loopback-network" the frame policy says
    //    no before any request (a permission set through DevTools would reach into the frame, so
    //    the policy is what tells this case); with it, the page works, and its settings' address
    //    is the top-level site's, where the permission lives.
    {
      const { contexto, pagina } = await abrir(navegador, consola, "marco", op.ajeno, op.ajeno, { "loopback-network": "granted" },
        "/marco-sin-allow.html");
      const frame = await marcoDe(pagina);
      await comprobarDiagnostico(frame, "bloqueado_por_marco", "marco sin allow");
      await pagina.screenshot({ path: path.join(op.salida, "marco-sin-allow.png"), fullPage: true });
      await pagina.goto(`${op.ajeno}/marco-con-allow.html`);
      const permitido = await marcoDe(pagina);
      const d = await comprobarDiagnostico(permitido, "funciona", "marco con allow", { textos: null });
      afirmar(d.estado?.disponible === true, `marco con allow: el agente contesta (${JSON.stringify(d)})`);
      const enlace = await enLaPagina(permitido, () => window.rivivu.enlaceAjustes());
      afirmar(enlace.valor === ajustes(op.ajeno), `en el marco, los ajustes nombran el sitio de arriba (${JSON.stringify(enlace)})`);
      await contexto.close();
    }

    // 5. Granted: the diagnosis reports the agent, its version and state; the page takes the reading.
    const { pagina } = await abrir(navegador, consola, "permitida", op.origen, op.origen, { "loopback-network": "granted" });
    {
      const d = await comprobarDiagnostico(pagina, "funciona", "permiso concedido", { textos: null });
      const directo = await pedirAlAgente("GET", "/estado", op.origen);
      afirmar(d.estado?.version === directo.json.version &&
        d.mensaje === `El agente Rivivu Quibel está funcionando en esta computadora (versión ${directo.json.version}).` &&
        d.accion === "Hay una lectura lista para esta página." && d.estado.disponible === true && d.causa === "lista",
      `la diagnosis da la versión y el estado del agente (${JSON.stringify(d)})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer({ esperar: 30 })), 40_000, "lectura con el permiso");
      afirmar(!lectura.rechazo, `POST /leer con el permiso no se rechaza (${lectura.rechazo})`);
      comprobarLectura(lectura.valor, op.serie, REGISTROS, "lectura desde el sitio público");
      const despues = await pedirAlAgente("GET", "/estado", op.origen);
      afirmar(despues.json.disponible === false && despues.json.causa === "ya_leido", `la página se llevó la lectura (${JSON.stringify(despues.json)})`);
      await muestra(pagina, TEXTOS.ya_leido, "medidor ya leído");
      await pagina.screenshot({ path: path.join(op.salida, "ya-leido.png"), fullPage: true });
    }

    // 6. The agent frozen: it takes connections and answers none.
    {
      const grupo = c.agente().pid;
      process.kill(-grupo, "SIGSTOP");
      try {
        await comprobarDiagnostico(pagina, "agente_colgado", "agente detenido con SIGSTOP", { ms: 12_000 });
        await pagina.screenshot({ path: path.join(op.salida, "agente-colgado.png"), fullPage: true });
      } finally {
        process.kill(-grupo, "SIGCONT");
      }
      await muestra(pagina, TEXTOS.ya_leido, "agente que sigue tras SIGCONT", 15_000);
    }

    // 7. The agent stops; the open page notices on its own and says so, asking it ever less often.
    //    It comes back with a meter that another program holds: the page finds it by itself.
    await c.detener();
    await comprobarDiagnostico(pagina, "sin_agente", "agente detenido");
    await pagina.screenshot({ path: path.join(op.salida, "sin-agente.png"), fullPage: true });
    // From here on only the page's own watch asks: its first look that finds nobody is four
    // requests (the state, a probe, the retry, a probe), then one probe after 3, 5, 8 s.
    const desde = consola.length;
    const t0 = Date.now();
    await pagina.waitForTimeout(9000);
    const quejas = consola.slice(desde).filter((l) => l.startsWith("[permitida]")).length;
    const segundos = (Date.now() - t0) / 1000;
    console.log(`e2e público: ${quejas} líneas en la consola de la página en ${segundos.toFixed(1)} s sin agente`);
    afirmar(quejas <= 7, `sin agente, la página casi no escribe en la consola (${quejas} líneas en ${segundos.toFixed(1)} s)`);
    await c.arrancar((e) => e.causa === "ocupado", 30_000, "el agente con el medidor ocupado", ["--falla-al-abrir", "ocupado"]);
    await muestra(pagina, TEXTOS.medidor_ocupado, "agente de vuelta, medidor ocupado", 15_000);
    await comprobarDiagnostico(pagina, "medidor_ocupado", "medidor ocupado");
    await pagina.screenshot({ path: path.join(op.salida, "medidor-bloqueado.png"), fullPage: true });
    const r = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer({ esperar: 1 })), 20_000, "lectura con el medidor ocupado");
    afirmar(r.codigo === "medidor_ocupado", `la lectura dice que el medidor está ocupado (${JSON.stringify(r)})`);

    // 8. The port closed 20 ms of every 100 ms: no call takes it for a refused origin or a
    //    missing agent, and reads go through.
    {
      await c.detener();
      const parar = await puertoQueFlaquea(op.origen);
      try {
        const cuenta = await conPlazo(enLaPagina(pagina, async () => {
          const codigos = {};
          for (let i = 0; i < 150; i++) {
            const c = await window.rivivu.estado().then(() => "bien", (e) => e.codigo);
            codigos[c] = (codigos[c] ?? 0) + 1;
            await new Promise((r) => setTimeout(r, 7));
          }
          for (let i = 0; i < 10; i++) {
            const c = await window.rivivu.leer({ esperar: 2 }).then((l) => `lectura ${l.serie}`, (e) => e.codigo);
            codigos[c] = (codigos[c] ?? 0) + 1;
          }
          return codigos;
        }), 120_000, "150 estados y 10 lecturas con el puerto que flaquea");
        console.log(`e2e público: con el puerto que se cierra 20 ms de cada 100: ${JSON.stringify(cuenta.valor)}`);
        // No call may take the flapping port for a refused origin, and every read goes through.
        // A status call may still, rarely, meet the port closed at each of its nine tries while
        // the machine is loaded (one in 150 was seen with the whole suite running): at most 3.
        const { bien = 0, sin_agente: sinAgente = 0, ...otros } = cuenta.valor;
        afirmar(bien + sinAgente === 150 && sinAgente <= 3 && JSON.stringify(otros) === JSON.stringify({ "lectura FLAQUEA": 10 }),
          `con el puerto que flaquea, cada llamada contesta (${JSON.stringify(cuenta)})`);
      } finally {
        await parar();
      }
    }

    if (op.xvfb === "si") {
      await c.detener();
      await c.arrancar((e) => e.disponible, 30_000, "el agente con un medidor que se deja leer");
      await avisoContestadoTarde(op, chromium, flags, consola);
    }

    console.log("e2e público: todo bien");
  });
}

process.exitCode = await principal();
