// End to end in a real browser: Debian's Chromium, headless, loads the example page from the
// development origin and reads the meter through the agent exactly as the real page does
// (GET /estado, then a preflighted POST /leer with a JSON body). A second copy of the page, served
// from an origin the agent refuses, must neither get an answer nor take the reading.
//
//   node e2e.mjs --modulos DIR --pagina DIR --salida DIR --serie TEXTO --medidor CLASE
//                --reenchufe senal|espera -- PROGRAMA [ARGUMENTOS...]
//
// PROGRAMA is the agent (or a launcher that runs it); it is started here with a fresh HOME and
// without a display, and every process started here is ended before this script exits. Every
// wait is bounded; the whole run has a deadline of its own.
//
// The meter sends the records fixture of this test, written to SALIDA/registros.bin: the argument
// @REGISTROS@ of PROGRAMA is replaced by that file's path, so the records can be compared byte for
// byte whatever meter stands behind PROGRAMA. --medidor names that meter (simulado: the
// development agent's; emulado: the umockdev launcher's); the run is the same for both.
// --reenchufe says how the meter comes back for a second reading, after the first two reads:
//   senal        SIGUSR1 to PROGRAMA unplugs it, a second SIGUSR1 plugs it back in
//   espera       PROGRAMA does it by itself (on a timer); the test waits for the new reading

import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as http from "node:http";
import * as os from "node:os";
import * as path from "node:path";

const AGENTE = { host: "127.0.0.1", port: 47823 };
const PERMITIDO = { host: "127.0.0.1", port: 8765, origen: "http://localhost:8765" };
const RECHAZADO = { host: "127.0.0.1", port: 8766, origen: "http://127.0.0.1:8766" };
const PLAZO_TOTAL_MS = 120_000;

// ---------------------------------------------------------------------------------------------
// Arguments

function argumentos(argv) {
  const sep = argv.indexOf("--");
  if (sep < 0 || sep === argv.length - 1) throw new Error("falta el programa tras --");
  const opciones = {};
  for (let i = 0; i < sep; i += 2) {
    const nombre = argv[i];
    const valor = argv[i + 1];
    if (!nombre.startsWith("--") || valor === undefined || i + 1 >= sep) throw new Error(`opción mal formada: ${nombre}`);
    opciones[nombre.slice(2)] = valor;
  }
  for (const requerida of ["modulos", "pagina", "salida", "serie", "medidor", "reenchufe"]) {
    if (!opciones[requerida]) throw new Error(`falta --${requerida}`);
  }
  if (!["senal", "espera"].includes(opciones.reenchufe)) throw new Error(`--reenchufe: ${opciones.reenchufe}`);
  if (!["simulado", "emulado"].includes(opciones.medidor)) throw new Error(`--medidor: ${opciones.medidor}`);
  opciones.programa = argv.slice(sep + 1);
  return opciones;
}

// The records the meter sends. The fixture holds every byte value once, in an order in which
// 0x03 is never followed by 0x04 before the end mark, so that no packet boundary can end it early.
const REGISTROS = [...Array.from({ length: 256 }, (_, i) => (i * 37) % 256), 0x03, 0x04];

// ---------------------------------------------------------------------------------------------
// Bounded helpers

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

async function conPlazo(promesa, ms, que) {
  let temporizador;
  const vencido = new Promise((_, rechazar) => {
    temporizador = setTimeout(() => rechazar(new Error(`plazo vencido (${ms} ms): ${que}`)), ms);
  });
  try {
    return await Promise.race([promesa, vencido]);
  } finally {
    clearTimeout(temporizador);
  }
}

function afirmar(condicion, mensaje) {
  if (!condicion) throw new Error(`falló: ${mensaje}`);
}

// A request to the agent from outside the browser (to watch its state without touching it).
function pedirAlAgente(metodo, ruta, origen, cuerpo) {
  return new Promise((resolver, rechazar) => {
    const headers = { Origin: origen };
    if (cuerpo !== undefined) headers["Content-Type"] = "application/json";
    const req = http.request({ ...AGENTE, method: metodo, path: ruta, headers, timeout: 5000 }, (res) => {
      let datos = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (datos += c));
      res.on("end", () => {
        try {
          resolver({ status: res.statusCode, headers: res.headers, json: datos ? JSON.parse(datos) : null });
        } catch (e) {
          rechazar(e);
        }
      });
    });
    req.on("timeout", () => req.destroy(new Error("el agente no contestó en 5 s")));
    req.on("error", rechazar);
    if (cuerpo !== undefined) req.write(JSON.stringify(cuerpo));
    req.end();
  });
}

async function esperarEstado(condicion, ms, que) {
  const hasta = Date.now() + ms;
  let ultimo = null;
  while (Date.now() < hasta) {
    try {
      ultimo = await pedirAlAgente("GET", "/estado", PERMITIDO.origen);
      if (ultimo.status === 200 && condicion(ultimo.json)) return ultimo.json;
    } catch {
      // not up yet
    }
    await dormir(100);
  }
  throw new Error(`plazo vencido (${ms} ms) esperando ${que}; último estado: ${JSON.stringify(ultimo?.json)}`);
}

// ---------------------------------------------------------------------------------------------
// The static server of the page: one folder, GET only, no directory listing.

const TIPOS = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css" };

function servirCarpeta(carpeta, { host, port }) {
  const raiz = path.resolve(carpeta);
  const servidor = http.createServer((req, res) => {
    const ruta = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const archivo = path.resolve(raiz, "." + (ruta.endsWith("/") ? ruta + "index.html" : ruta));
    if (req.method !== "GET" || !archivo.startsWith(raiz + path.sep) || !fs.existsSync(archivo) || !fs.statSync(archivo).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TIPOS[path.extname(archivo)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    fs.createReadStream(archivo).pipe(res);
  });
  return new Promise((resolver, rechazar) => {
    servidor.once("error", rechazar);
    servidor.listen(port, host, () => resolver(servidor));
  });
}

// ---------------------------------------------------------------------------------------------
// The agent, in a fresh home, without a display.

function iniciarAgente(programa, hogar, bitacora) {
  // TMPDIR too: a launcher that dies leaves its temporary folders there, and they go with the home.
  const env = { ...process.env, HOME: hogar, XDG_RUNTIME_DIR: path.join(hogar, "run"), TMPDIR: path.join(hogar, "tmp") };
  for (const v of ["DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XPC_SERVICE_NAME"]) delete env[v];
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  fs.mkdirSync(env.TMPDIR);
  const salida = fs.openSync(bitacora, "w");
  // Its own process group, so that a launcher and whatever it started end together.
  const ejecutable = programa[0].includes("/") ? path.resolve(programa[0]) : programa[0];
  const hijo = spawn(ejecutable, programa.slice(1), { env, cwd: hogar, stdio: ["ignore", salida, salida], detached: true });
  fs.closeSync(salida);
  hijo.terminado = new Promise((r) => {
    hijo.once("exit", (codigo, senal) => r({ codigo, senal }));
    hijo.once("error", (e) => r({ error: `no se pudo iniciar ${ejecutable}: ${e.message}` }));
  });
  return hijo;
}

async function terminarGrupo(hijo) {
  if (!hijo || hijo.exitCode !== null || hijo.signalCode !== null) return;
  try {
    process.kill(-hijo.pid, "SIGTERM");
  } catch {
    return;
  }
  const fin = await Promise.race([hijo.terminado, dormir(3000).then(() => null)]);
  if (fin === null) {
    try {
      process.kill(-hijo.pid, "SIGKILL");
    } catch {
      // already gone
    }
    await Promise.race([hijo.terminado, dormir(2000)]);
  }
}

// ---------------------------------------------------------------------------------------------
// What the page's script receives.

const RFC3339_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/;

function comprobarLectura(r, serie, registros, que) {
  afirmar(r && r.ok === true, `${que}: ok true (recibido ${JSON.stringify(r)})`);
  afirmar(r.serie === serie, `${que}: serie ${JSON.stringify(serie)} (recibido ${JSON.stringify(r.serie)})`);
  afirmar(Array.isArray(r.registros) && r.registros.length === registros.length && r.registros.every((b, i) => b === registros[i]),
    `${que}: registros iguales a los ${registros.length} bytes del medidor (recibidos ${r.registros?.length})`);
  afirmar(typeof r.leido === "string" && RFC3339_UTC.test(r.leido), `${que}: leido RFC 3339 UTC (recibido ${r.leido})`);
  const edad = Date.now() - Date.parse(r.leido);
  afirmar(edad > -2000 && edad < 60_000, `${que}: leido dentro del último minuto (edad ${edad} ms)`);
}

// Runs fn in the page and hands back what its script got, or how its promise was rejected.
async function enLaPagina(pagina, fn, arg) {
  return pagina.evaluate(async ([cuerpo, a]) => {
    try {
      return { valor: await eval(cuerpo)(a) };
    } catch (e) {
      return { rechazo: `${e.name}: ${e.message}` };
    }
  }, [fn.toString(), arg]);
}

// ---------------------------------------------------------------------------------------------

async function principal() {
  const op = argumentos(process.argv.slice(2));
  const require = createRequire(path.join(path.resolve(op.modulos), "package.json"));
  const { chromium } = require("playwright-core");

  fs.mkdirSync(op.salida, { recursive: true });
  const registros = REGISTROS;
  const archivoRegistros = path.resolve(op.salida, "registros.bin");
  fs.writeFileSync(archivoRegistros, Buffer.from(registros));
  op.programa = op.programa.map((a) => a.replaceAll("@REGISTROS@", archivoRegistros));
  const hogar = fs.mkdtempSync(path.join(os.tmpdir(), "rq-e2e-"));
  const bitacora = path.join(op.salida, "agente.log");
  const limpieza = [];
  let agente = null;
  let navegador = null;

  const plazo = setTimeout(() => {
    console.error(`la prueba superó ${PLAZO_TOTAL_MS / 1000} s`);
    terminarGrupo(agente).finally(() => process.exit(2));
  }, PLAZO_TOTAL_MS);

  try {
    // The port must be free: another agent would answer in place of ours.
    const previo = await pedirAlAgente("GET", "/estado", PERMITIDO.origen).catch(() => null);
    afirmar(previo === null, "el puerto 47823 está libre antes de empezar (¿otro agente funcionando?)");

    for (const lugar of [PERMITIDO, RECHAZADO]) {
      const s = await servirCarpeta(op.pagina, lugar);
      limpieza.push(() => new Promise((r) => { s.closeAllConnections?.(); s.close(() => r()); }));
    }

    const chromiumEnPath = process.env.PATH.split(":").map((d) => path.join(d, "chromium")).find((f) => fs.existsSync(f));
    afirmar(chromiumEnPath, "chromium está en el PATH");
    navegador = await conPlazo(chromium.launch({ executablePath: chromiumEnPath, headless: true, timeout: 30_000 }), 35_000, "iniciar chromium");
    const contexto = await navegador.newContext({ viewport: { width: 900, height: 760 }, locale: "es-AR", timezoneId: "America/Argentina/Buenos_Aires" });
    contexto.setDefaultTimeout(15_000);
    const pagina = await contexto.newPage();
    const rechazada = await contexto.newPage();
    const consola = [];
    for (const [p, n] of [[pagina, "permitida"], [rechazada, "rechazada"]]) {
      p.on("console", (m) => consola.push(`[${n}] ${m.type()}: ${m.text()}`));
      p.on("pageerror", (e) => consola.push(`[${n}] error: ${e.message}`));
    }
    limpieza.push(() => fs.writeFileSync(path.join(op.salida, "consola.log"), consola.join("\n") + "\n"));

    // The page is open before the agent starts, as a user would have it; the agent comes up.
    await pagina.goto(`${PERMITIDO.origen}/index.html`);
    await rechazada.goto(`${RECHAZADO.origen}/index.html`);
    agente = iniciarAgente(op.programa, hogar, bitacora);
    const arranque = await Promise.race([
      esperarEstado(() => true, 15_000, "que el agente conteste").then(() => null),
      agente.terminado,
    ]);
    afirmar(arranque === null, `el agente sigue funcionando (terminó: ${JSON.stringify(arranque)})`);

    // 1. GET /estado from the page.
    const estado = await enLaPagina(pagina, () => window.rivivu.estado());
    afirmar(estado.valor?.ok === true && typeof estado.valor.version === "string" &&
      ["esperando", "leyendo", "listo", "error"].includes(estado.valor.estado) &&
      typeof estado.valor.mensaje === "string" && typeof estado.valor.conectado === "boolean" &&
      typeof estado.valor.disponible === "boolean", `GET /estado desde la página (recibido ${JSON.stringify(estado)})`);

    // 2. The preflighted POST /leer {"esperar": 30}: waits for the meter's download.
    const primera = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(30)), 40_000, "primera lectura");
    afirmar(!primera.rechazo, `POST /leer desde la página no se rechaza (${primera.rechazo})`);
    comprobarLectura(primera.valor, op.serie, registros, "primera lectura");

    // 3. The reading is handed out once: a second read waits and runs out.
    const t0 = Date.now();
    const segunda = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(1.5)), 15_000, "segunda lectura");
    const espero = Date.now() - t0;
    afirmar(segunda.valor?.ok === false && segunda.valor.error === "sin_medidor",
      `la segunda lectura no recibe nada (recibido ${JSON.stringify(segunda)})`);
    afirmar(espero >= 1400, `la segunda lectura esperó (${espero} ms)`);

    // 4. The refused origin: its fetches reject, for the state and for a read. The agent is up and
    //    answers that origin without CORS headers, which is why the browser refuses.
    const ajenoDirecto = await pedirAlAgente("GET", "/estado", RECHAZADO.origen);
    afirmar(ajenoDirecto.status === 403 && !("access-control-allow-origin" in ajenoDirecto.headers),
      `el agente rechaza ${RECHAZADO.origen} sin encabezados CORS (${ajenoDirecto.status})`);
    const ajenoEstado = await enLaPagina(rechazada, () => window.rivivu.estado());
    afirmar(ajenoEstado.rechazo, `GET /estado desde ${RECHAZADO.origen} se rechaza (recibido ${JSON.stringify(ajenoEstado)})`);

    // A new attachment brings a new reading, which waits for a page.
    if (op.reenchufe === "senal") {
      process.kill(agente.pid, "SIGUSR1");
      await esperarEstado((e) => !e.conectado, 10_000, "que el medidor se desconecte");
      process.kill(agente.pid, "SIGUSR1");
    }
    await esperarEstado((e) => e.disponible, 30_000, "una lectura nueva disponible");

    const ajenoLeer = await conPlazo(enLaPagina(rechazada, () => window.rivivu.leer(2)), 15_000, "lectura desde el origen rechazado");
    afirmar(ajenoLeer.rechazo, `POST /leer desde ${RECHAZADO.origen} se rechaza (recibido ${JSON.stringify(ajenoLeer)})`);

    {
      const despues = await pedirAlAgente("GET", "/estado", PERMITIDO.origen);
      afirmar(despues.json.disponible === true, "el origen rechazado no se llevó la lectura");

      // 5. The example page's own button takes it: serial, time and records on screen.
      await pagina.click("#leer");
      await pagina.waitForSelector("#lectura:not([hidden])", { timeout: 15_000 });
      const serieEnPantalla = await pagina.textContent("#serie");
      afirmar(serieEnPantalla === (op.serie || "(vacío)"), `la página muestra la serie (${serieEnPantalla})`);
      const hexEnPantalla = (await pagina.textContent("#registros")).split(/\s+/).filter(Boolean);
      afirmar(hexEnPantalla.length === registros.length &&
        hexEnPantalla.every((h, i) => parseInt(h, 16) === registros[i]), "la página muestra los registros en hexadecimal");
    }
    await pagina.waitForTimeout(1200);  // one more poll of /estado, so the screenshot shows it
    await pagina.screenshot({ path: path.join(op.salida, "pagina.png"), fullPage: true });

    // The activity log in the fresh home holds the start and the reading.
    const log = path.join(hogar, ".local/state/rivivu-quibel/RivivuQuibel.log");
    const lineas = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
    afirmar(/inicio de Rivivu Quibel /.test(lineas) && /lectura OK/.test(lineas), `el registro de actividad anota el inicio y la lectura:\n${lineas}`);

    console.log("e2e: todo bien");
    return 0;
  } catch (e) {
    console.error(e.stack || String(e));
    if (fs.existsSync(bitacora)) console.error(`--- salida del agente ---\n${fs.readFileSync(bitacora, "utf8")}`);
    return 1;
  } finally {
    await terminarGrupo(agente);
    if (navegador) await conPlazo(navegador.close(), 10_000, "cerrar chromium").catch((e) => console.error(e.message));
    for (const f of limpieza.reverse()) await conPlazo(Promise.resolve().then(f), 5000, "limpieza").catch(() => {});
    fs.rmSync(hogar, { recursive: true, force: true });
    clearTimeout(plazo);
  }
}

process.exitCode = await principal();
