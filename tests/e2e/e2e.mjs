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

import * as fs from "node:fs";
import * as path from "node:path";
import {
  afirmar, anotarConsola, argumentos, cargarChromium, cerrarServidor, comprobarLectura, conPlazo, corrida, enLaPagina,
  esperarEstado, lanzarChromium, nuevoContexto, pedirAlAgente, REGISTROS, servirCarpeta,
} from "./comun.mjs";

const PERMITIDO = { host: "127.0.0.1", port: 8765, origen: "http://localhost:8765" };
const RECHAZADO = { host: "127.0.0.1", port: 8766, origen: "http://127.0.0.1:8766" };

function opciones(argv) {
  const op = argumentos(argv, ["modulos", "pagina", "salida", "serie", "medidor", "reenchufe"]);
  if (!["senal", "espera"].includes(op.reenchufe)) throw new Error(`--reenchufe: ${op.reenchufe}`);
  if (!["simulado", "emulado"].includes(op.medidor)) throw new Error(`--medidor: ${op.medidor}`);
  return op;
}

// ---------------------------------------------------------------------------------------------

async function principal() {
  const op = opciones(process.argv.slice(2));
  const chromium = cargarChromium(op.modulos);
  const registros = REGISTROS;

  return corrida(op, { nombre: "e2e", origen: PERMITIDO.origen }, async (c) => {
    for (const lugar of [PERMITIDO, RECHAZADO]) {
      const s = await servirCarpeta(op.pagina, lugar);
      c.alSalir(() => cerrarServidor(s));
    }

    c.navegador = await lanzarChromium(chromium);
    const contexto = await nuevoContexto(c.navegador);
    const pagina = await contexto.newPage();
    const rechazada = await contexto.newPage();
    const consola = [];
    anotarConsola(pagina, "permitida", consola);
    anotarConsola(rechazada, "rechazada", consola);
    c.alSalir(() => fs.writeFileSync(path.join(op.salida, "consola.log"), consola.join("\n") + "\n"));

    // The page is open before the agent starts, as a user would have it; the agent comes up.
    await pagina.goto(`${PERMITIDO.origen}/index.html`);
    await rechazada.goto(`${RECHAZADO.origen}/index.html`);
    const agente = await c.arrancar(() => true, 15_000, "que el agente conteste");

    // 1. GET /estado from the page.
    const estado = await enLaPagina(pagina, () => window.rivivu.estado());
    afirmar(estado.valor?.ok === true && typeof estado.valor.version === "string" &&
      ["esperando", "leyendo", "listo", "error"].includes(estado.valor.estado) && typeof estado.valor.causa === "string" &&
      typeof estado.valor.mensaje === "string" && typeof estado.valor.conectado === "boolean" &&
      typeof estado.valor.disponible === "boolean", `GET /estado desde la página (recibido ${JSON.stringify(estado)})`);

    // 2. The preflighted POST /leer {"esperar": 30}: waits for the meter's download.
    const primera = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer({ esperar: 30 })), 40_000, "primera lectura");
    afirmar(!primera.rechazo, `POST /leer desde la página no se rechaza (${primera.rechazo})`);
    comprobarLectura(primera.valor, op.serie, registros, "primera lectura");

    // 3. The reading is handed out once: the agent's own POST /leer waits and runs out, and says
    //    why (this attachment has been read already); the page's read knows it from the state and
    //    ends at once, with the same cause, without asking for a read.
    const t0 = Date.now();
    const directa = await pedirAlAgente("POST", "/leer", PERMITIDO.origen, { esperar: 1.5 });
    const espero = Date.now() - t0;
    afirmar(directa.json?.ok === false && directa.json.error === "sin_medidor" && directa.json.causa === "ya_leido",
      `una segunda lectura no recibe nada: ya_leido (recibido ${JSON.stringify(directa.json)})`);
    afirmar(espero >= 1400, `la segunda lectura esperó en el agente (${espero} ms)`);
    const t1 = Date.now();
    const segunda = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer({ esperar: 30 })), 15_000, "segunda lectura");
    afirmar(segunda.codigo === "ya_leido", `la segunda lectura de la página dice ya_leido (recibido ${JSON.stringify(segunda)})`);
    afirmar(Date.now() - t1 < 1500, `la segunda lectura de la página termina en seguida (${Date.now() - t1} ms)`);

    // 4. The refused origin: its fetches reject, for the state and for a read. The agent is up and
    //    answers that origin without CORS headers, which is why the browser refuses.
    const ajenoDirecto = await pedirAlAgente("GET", "/estado", RECHAZADO.origen);
    afirmar(ajenoDirecto.status === 403 && !("access-control-allow-origin" in ajenoDirecto.headers),
      `el agente rechaza ${RECHAZADO.origen} sin encabezados CORS (${ajenoDirecto.status})`);
    const ajenoEstado = await enLaPagina(rechazada, () => window.rivivu.estado());
    afirmar(ajenoEstado.codigo === "origen_rechazado", `GET /estado desde ${RECHAZADO.origen} se rechaza (recibido ${JSON.stringify(ajenoEstado)})`);

    // A new attachment brings a new reading, which waits for a page.
    if (op.reenchufe === "senal") {
      process.kill(agente.pid, "SIGUSR1");
      await esperarEstado(PERMITIDO.origen, (e) => !e.conectado, 10_000, "que el medidor se desconecte");
      process.kill(agente.pid, "SIGUSR1");
    }
    await esperarEstado(PERMITIDO.origen, (e) => e.disponible, 30_000, "una lectura nueva disponible");

    const ajenoLeer = await conPlazo(enLaPagina(rechazada, () => window.rivivu.leer({ esperar: 2 })), 15_000, "lectura desde el origen rechazado");
    afirmar(ajenoLeer.codigo === "origen_rechazado", `POST /leer desde ${RECHAZADO.origen} se rechaza (recibido ${JSON.stringify(ajenoLeer)})`);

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
    const log = path.join(c.hogar, ".local/state/rivivu-quibel/RivivuQuibel.log");
    const lineas = fs.existsSync(log) ? fs.readFileSync(log, "utf8") : "";
    afirmar(/inicio de Rivivu Quibel /.test(lineas) && /lectura OK/.test(lineas), `el registro de actividad anota el inicio y la lectura:\n${lineas}`);

    console.log("e2e: todo bien");
  });
}

process.exitCode = await principal();
