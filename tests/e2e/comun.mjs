// What the browser end-to-end runs share: bounded waits, the agent started as a process of its own,
// a static server for the example page, requests to the agent from outside the browser, Debian's
// Chromium with the switches every run uses, and the checks of a reading.

import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as http from "node:http";
import * as https from "node:https";
import * as os from "node:os";
import * as path from "node:path";

export const AGENTE = { host: "127.0.0.1", port: 47823 };

// ---------------------------------------------------------------------------------------------
// Arguments: --name value pairs, then -- and the agent's command line.

export function argumentos(argv, requeridas) {
  const sep = argv.indexOf("--");
  if (sep < 0 || sep === argv.length - 1) throw new Error("falta el programa tras --");
  const opciones = {};
  for (let i = 0; i < sep; i += 2) {
    const nombre = argv[i];
    const valor = argv[i + 1];
    if (!nombre.startsWith("--") || valor === undefined || i + 1 >= sep) throw new Error(`opción mal formada: ${nombre}`);
    opciones[nombre.slice(2)] = valor;
  }
  for (const requerida of requeridas) {
    if (!opciones[requerida]) throw new Error(`falta --${requerida}`);
  }
  opciones.programa = argv.slice(sep + 1);
  return opciones;
}

// The records the meter sends. The fixture holds every byte value once, in an order in which
// 0x03 is never followed by 0x04 before the end mark, so that no packet boundary can end it early.
export const REGISTROS = [...Array.from({ length: 256 }, (_, i) => (i * 37) % 256), 0x03, 0x04];

export const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

export async function conPlazo(promesa, ms, que) {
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

export function afirmar(condicion, mensaje) {
  if (!condicion) throw new Error(`falló: ${mensaje}`);
}

// A request to the agent from outside the browser (to watch its state without touching it).
export function pedirAlAgente(metodo, ruta, origen, cuerpo) {
  return new Promise((resolver, rechazar) => {
    const headers = { Origin: origen };
    const texto = cuerpo === undefined ? undefined : JSON.stringify(cuerpo);
    // With its length, as a browser sends it: the agent reads no chunked body.
    if (texto !== undefined) Object.assign(headers, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(texto) });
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
    if (texto !== undefined) req.write(texto);
    req.end();
  });
}

export async function esperarEstado(origen, condicion, ms, que) {
  const hasta = Date.now() + ms;
  let ultimo = null;
  while (Date.now() < hasta) {
    try {
      ultimo = await pedirAlAgente("GET", "/estado", origen);
      if (ultimo.status === 200 && condicion(ultimo.json)) return ultimo.json;
    } catch {
      // not up yet
    }
    await dormir(100);
  }
  throw new Error(`plazo vencido (${ms} ms) esperando ${que}; último estado: ${JSON.stringify(ultimo?.json)}`);
}

// ---------------------------------------------------------------------------------------------
// The static server of the page: one folder, GET only, no directory listing; over https when
// given a key and certificate (`tls`).

const TIPOS = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css",
  ".svg": "image/svg+xml" };

// `extras` maps a path to a page of the run's own (HTML text), served in place of the folder's.
export function servirCarpeta(carpeta, { host, port, tls, extras = {} }) {
  const raiz = path.resolve(carpeta);
  const atender = (req, res) => {
    const ruta = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (req.method === "GET" && Object.hasOwn(extras, ruta)) {
      res.writeHead(200, { "Content-Type": TIPOS[".html"], "Cache-Control": "no-store" }).end(extras[ruta]);
      return;
    }
    const archivo = path.resolve(raiz, "." + (ruta.endsWith("/") ? ruta + "index.html" : ruta));
    if (req.method !== "GET" || !archivo.startsWith(raiz + path.sep) || !fs.existsSync(archivo) || !fs.statSync(archivo).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TIPOS[path.extname(archivo)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    fs.createReadStream(archivo).pipe(res);
  };
  const servidor = tls ? https.createServer(tls, atender) : http.createServer(atender);
  return new Promise((resolver, rechazar) => {
    servidor.once("error", rechazar);
    servidor.listen(port, host, () => resolver(servidor));
  });
}

// ---------------------------------------------------------------------------------------------
// The agent, in a fresh home, without a display.

export function iniciarAgente(programa, hogar, bitacora) {
  // TMPDIR too: a launcher that dies leaves its temporary folders there, and they go with the home.
  // XDG_CONFIG_DIRS too: a login start installed on the machine for every user is not the test's.
  const env = { ...process.env, HOME: hogar, XDG_RUNTIME_DIR: path.join(hogar, "run"), TMPDIR: path.join(hogar, "tmp"),
                XDG_CONFIG_DIRS: path.join(hogar, "etc-xdg") };
  for (const v of ["DISPLAY", "WAYLAND_DISPLAY", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XPC_SERVICE_NAME"]) delete env[v];
  // A restart finds them there already.
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
  fs.mkdirSync(env.TMPDIR, { recursive: true });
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

export async function terminarGrupo(hijo) {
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

export function comprobarLectura(r, serie, registros, que) {
  afirmar(r && r.ok === true, `${que}: ok true (recibido ${JSON.stringify(r)})`);
  afirmar(r.serie === serie, `${que}: serie ${JSON.stringify(serie)} (recibido ${JSON.stringify(r.serie)})`);
  afirmar(Array.isArray(r.registros) && r.registros.length === registros.length && r.registros.every((b, i) => b === registros[i]),
    `${que}: registros iguales a los ${registros.length} bytes del medidor (recibidos ${r.registros?.length})`);
  afirmar(typeof r.leido === "string" && RFC3339_UTC.test(r.leido), `${que}: leido RFC 3339 UTC (recibido ${r.leido})`);
  const edad = Date.now() - Date.parse(r.leido);
  afirmar(edad > -2000 && edad < 60_000, `${que}: leido dentro del último minuto (edad ${edad} ms)`);
}

// Runs fn in the page and hands back what its script got, or how its promise was rejected (with
// the client's `codigo` when it was a RivivuError).
export async function enLaPagina(pagina, fn, arg) {
  return pagina.evaluate(async ([cuerpo, a]) => {
    try {
      return { valor: await eval(cuerpo)(a) };
    } catch (e) {
      return { rechazo: `${e.name}: ${e.message}`, codigo: e.codigo };
    }
  }, [fn.toString(), arg]);
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// The browser: playwright-core from the build's npm folder driving Debian's Chromium, headless,
// with nothing that talks to the network by itself. Playwright gives it a fresh profile folder
// (--user-data-dir) of its own and removes it on close; every context is a fresh profile too.

// Without playwright-core (instalar.sh skipped the install: the npm registry could not be
// reached) the run is skipped, exit status 77, before it starts anything.
export const SALTEADA = 77;

export function cargarChromium(modulos) {
  const require = createRequire(path.join(path.resolve(modulos), "package.json"));
  try {
    return require("playwright-core").chromium;
  } catch (e) {
    if (e.code !== "MODULE_NOT_FOUND") throw e;
    console.error(`se saltea: falta playwright-core en ${modulos} (no se pudo instalar desde el registro de npm)`);
    process.exit(SALTEADA);
  }
}

const SWITCHES = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync"];

// A home of the browser's own, removed when the run ends: browsers write their crash reports,
// caches and downloads folder under the user's home otherwise.
export function casaDeNavegador(prefijo) {
  const casa = fs.mkdtempSync(path.join(os.tmpdir(), prefijo));
  process.once("exit", () => fs.rmSync(casa, { recursive: true, force: true }));
  return { HOME: casa, XDG_CONFIG_HOME: path.join(casa, ".config"), XDG_CACHE_HOME: path.join(casa, ".cache") };
}

// Headless unless `pantalla` names an X display, where it runs headed (the real permission prompt
// needs a window).
export async function lanzarChromium(chromium, args = [], pantalla = null, entorno = {}) {
  const ejecutable = process.env.PATH.split(":").map((d) => path.join(d, "chromium")).find((f) => fs.existsSync(f));
  afirmar(ejecutable, "chromium está en el PATH");
  const env = { ...process.env, ...entorno, ...casaDeNavegador("rq-chromium-") };
  if (pantalla) env.DISPLAY = pantalla;
  else delete env.DISPLAY;
  return conPlazo(chromium.launch({ executablePath: ejecutable, headless: !pantalla, timeout: 30_000, env,
    args: [...SWITCHES, ...args] }), 35_000, "iniciar chromium");
}

export async function nuevoContexto(navegador) {
  const contexto = await navegador.newContext({ viewport: { width: 900, height: 760 }, locale: "es-AR", timezoneId: "America/Argentina/Buenos_Aires" });
  contexto.setDefaultTimeout(15_000);
  return contexto;
}

// Collects what the pages write to their console, for the run's output folder.
export function anotarConsola(pagina, nombre, consola) {
  pagina.on("console", (m) => consola.push(`[${nombre}] ${m.type()}: ${m.text()}`));
  pagina.on("pageerror", (e) => consola.push(`[${nombre}] error: ${e.message}`));
}

// ---------------------------------------------------------------------------------------------
// One run: the records fixture written to SALIDA/registros.bin and put in place of @REGISTROS@ in
// the agent's command line, a fresh home for the agent, a deadline for the whole run, and, however
// the run ends, the agent and the browser ended and everything it set up removed. `cuerpo` gets:
//   hogar                       the agent's home
//   arrancar(condicion, ms, que, extra) starts the agent (with `extra` arguments after the
//                               program's first) and waits until its GET /estado meets condicion
//   agente()                    the agent's process while it runs
//   detener()                   ends the agent
//   navegador                   set it to the browser, which is then closed at the end
//   alSalir(f)                  f runs at the end, the last registered first
// It returns the exit code: 0 when `cuerpo` resolves, 1 when it throws (with the agent's output).
export async function corrida(op, { nombre, origen, plazoMs = 120_000 }, cuerpo) {
  fs.mkdirSync(op.salida, { recursive: true });
  const archivoRegistros = path.resolve(op.salida, "registros.bin");
  fs.writeFileSync(archivoRegistros, Buffer.from(REGISTROS));
  const programa = op.programa.map((a) => a.replaceAll("@REGISTROS@", archivoRegistros));
  const hogar = fs.mkdtempSync(path.join(os.tmpdir(), `rq-${nombre}-`));
  const bitacora = path.join(op.salida, "agente.log");
  const limpieza = [];
  let agente = null;
  const c = {
    hogar,
    navegador: null,
    alSalir: (f) => limpieza.push(f),
    detener: () => terminarGrupo(agente),
    agente: () => agente,
    async arrancar(condicion, ms, que, extra = []) {
      agente = iniciarAgente([programa[0], ...extra, ...programa.slice(1)], hogar, bitacora);
      const fin = await Promise.race([esperarEstado(origen, condicion, ms, que).then(() => null), agente.terminado]);
      afirmar(fin === null, `el agente sigue funcionando (terminó: ${JSON.stringify(fin)})`);
      return agente;
    },
  };

  const plazo = setTimeout(() => {
    console.error(`la prueba superó ${plazoMs / 1000} s`);
    terminarGrupo(agente).finally(() => process.exit(2));
  }, plazoMs);

  try {
    // The port must be free: another agent would answer in place of ours.
    const previo = await pedirAlAgente("GET", "/estado", origen).catch(() => null);
    afirmar(previo === null, "el puerto 47823 está libre antes de empezar (¿otro agente funcionando?)");
    await cuerpo(c);
    return 0;
  } catch (e) {
    console.error(e.stack || String(e));
    if (fs.existsSync(bitacora)) console.error(`--- salida del agente ---\n${fs.readFileSync(bitacora, "utf8")}`);
    return 1;
  } finally {
    await terminarGrupo(agente);
    if (c.navegador) await conPlazo(c.navegador.close(), 10_000, "cerrar chromium").catch((e) => console.error(e.message));
    for (const f of limpieza.reverse()) await conPlazo(Promise.resolve().then(f), 5000, "limpieza").catch(() => {});
    fs.rmSync(hogar, { recursive: true, force: true });
    clearTimeout(plazo);
  }
}

// ---------------------------------------------------------------------------------------------
// A headed browser's display.

// A virtual X display for this run; its number is picked by the server (-displayfd).
export async function xvfb() {
  const proceso = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"],
    { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  const numero = await conPlazo(new Promise((r, rechazar) => {
    proceso.stdio[3].once("data", (d) => r(String(d).trim()));
    proceso.once("exit", (c) => rechazar(new Error(`Xvfb terminó (${c})`)));
  }), 15_000, "iniciar Xvfb");
  return { pantalla: `:${numero}`, proceso };
}

export function enPantalla(pantalla, programa, args, opciones = {}) {
  const r = spawnSync(programa, args, { env: { ...process.env, DISPLAY: pantalla }, timeout: 15_000, maxBuffer: 64 << 20, ...opciones });
  afirmar(r.status === 0, `${programa} ${args.join(" ")}: ${r.error?.message ?? r.stderr}`);
  return r.stdout;
}

// Closes a server started by servirCarpeta, its open connections too.
export const cerrarServidor = (s) => new Promise((r) => { s.closeAllConnections?.(); s.close(() => r()); });
