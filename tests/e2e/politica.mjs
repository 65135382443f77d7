// The managed computers' browser policy, end to end: Debian's Chromium, headless, with the policy
// file of rivivu-quibel-gestionado in its managed-policy folder, loads the example page from the
// agent's public page origin and reads the meter with no permission granted and no prompt; without
// the file, the same page cannot reach the agent; with it, another public origin still cannot.
//
//   node politica.mjs --modulos DIR --pagina DIR --salida DIR --serie TEXTO --origen https://HOST
//                     --ajeno https://OTRO_HOST --politica FILE --carpeta DIR -- PROGRAMA [ARGUMENTOS...]
//
// FILE is the managed piece's policy file, built with --origen as the page origin; DIR is the
// folder Chromium reads managed policies from. It writes there: run it where that folder is the
// run's own (politica.sh mounts a private one). PROGRAMA runs the agent, built with --origen as its
// page origin, on an emulated meter, as publico.mjs does. No permission is ever set through DevTools.

import * as fs from "node:fs";
import * as path from "node:path";
import {
  afirmar, anotarConsola, cargarChromium, cerrarServidor, comprobarLectura, conPlazo, corrida, enLaPagina,
  nuevoContexto, pedirAlAgente, REGISTROS, servirCarpeta,
} from "./comun.mjs";
import { certificado, lanzarPublico, opcionesPublicas, SITIO } from "./sitio_publico.mjs";

async function reservada(origen, que) {
  const e = await pedirAlAgente("GET", "/estado", origen);
  afirmar(e.status === 200 && e.json.disponible === true, `${que}: la lectura sigue en el agente (${JSON.stringify(e.json)})`);
}

const diagnosticar = (pagina) => enLaPagina(pagina, () => window.rivivu.diagnosticar({ preguntar: false }));

async function principal() {
  const op = opcionesPublicas(process.argv.slice(2), ["politica", "carpeta"]);
  const chromium = cargarChromium(op.modulos);
  const hosts = [op.origen, op.ajeno].map((o) => new URL(o).hostname);
  const politica = JSON.parse(fs.readFileSync(op.politica, "utf8"));
  afirmar(JSON.stringify(politica.LoopbackNetworkAllowedForUrls) === JSON.stringify([op.origen]),
    `la política lista solo ${op.origen} (${JSON.stringify(politica)})`);
  const instalada = path.join(op.carpeta, path.basename(op.politica));

  return corrida(op, { nombre: "e2e-politica", origen: op.origen }, async (c) => {
    const { tls, pin } = certificado(path.join(c.hogar, "tls"), hosts);
    const servidor = await servirCarpeta(op.pagina, { ...SITIO, tls });
    c.alSalir(() => cerrarServidor(servidor));
    const consola = [];
    c.alSalir(() => fs.writeFileSync(path.join(op.salida, "consola.log"), consola.join("\n") + "\n"));
    c.alSalir(() => fs.rmSync(instalada, { force: true }));
    await c.arrancar((e) => e.disponible, 30_000, "la lectura del medidor en el agente");

    // Managed policies are read when the browser starts: one browser without the file, one with it.
    const abrir = async (navegador, nombre, sitio) => {
      const contexto = await nuevoContexto(navegador);
      const pagina = await contexto.newPage();
      anotarConsola(pagina, nombre, consola);
      await pagina.goto(`${sitio}/index.html`);
      return { contexto, pagina };
    };

    // 1. No policy: the page's own origin is held at the browser's prompt, which headless Chromium
    //    answers no at once; nothing is read.
    fs.rmSync(instalada, { force: true });
    {
      const navegador = c.navegador = await lanzarPublico(chromium, hosts, pin);
      const { pagina } = await abrir(navegador, "sin-politica", op.origen);
      const d = await diagnosticar(pagina);
      afirmar(d.valor?.permiso !== "granted" && d.valor?.situacion !== "funciona",
        `sin la política el permiso no está concedido (${JSON.stringify(d)})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(2)), 15_000, "lectura sin la política");
      afirmar(lectura.rechazo, `sin la política POST /leer no llega al agente (recibido ${JSON.stringify(lectura)})`);
      await conPlazo(navegador.close(), 10_000, "cerrar chromium");
      c.navegador = null;
      await reservada(op.origen, "sin la política");
    }

    // 2. The managed piece's file in place.
    fs.mkdirSync(op.carpeta, { recursive: true });
    fs.copyFileSync(op.politica, instalada);
    const navegador = c.navegador = await lanzarPublico(chromium, hosts, pin);

    //    Another public origin is not listed: still held at the prompt, still nothing.
    {
      const { contexto, pagina } = await abrir(navegador, "ajena", op.ajeno);
      const d = await diagnosticar(pagina);
      afirmar(d.valor?.permiso !== "granted", `con la política, ${op.ajeno} sigue sin permiso (${JSON.stringify(d)})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(2)), 15_000, "lectura desde el otro origen");
      afirmar(lectura.rechazo, `POST /leer desde ${op.ajeno} no llega (recibido ${JSON.stringify(lectura)})`);
      await contexto.close();
      await reservada(op.origen, `tras la lectura desde ${op.ajeno}`);
    }

    //    The page's origin: allowed by the policy alone, the page reads the meter.
    {
      const { pagina } = await abrir(navegador, "con-politica", op.origen);
      const d = await diagnosticar(pagina);
      afirmar(d.valor?.situacion === "funciona", `con la política la página encuentra el agente sin preguntar (${JSON.stringify(d)})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(30)), 40_000, "lectura con la política");
      afirmar(!lectura.rechazo, `POST /leer con la política no se rechaza (${lectura.rechazo})`);
      comprobarLectura(lectura.valor, op.serie, REGISTROS, "lectura con la política");
      const despues = await pedirAlAgente("GET", "/estado", op.origen);
      afirmar(despues.json.disponible === false, "la página se llevó la lectura");
      await pagina.screenshot({ path: path.join(op.salida, "con-politica.png"), fullPage: true });
    }
    console.log("e2e política: todo bien");
  });
}

process.exitCode = await principal();
