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
// that the agent does not serve. The runs, in order:
//   1. permission denied: the page says so and shows how to allow it again; nothing is read
//   2. from the other origin, permission granted: the page learns that the agent refuses it, and
//      its read gets nothing
//   3. permission granted: the page reads the meter, serial number and records exact
//   4. agent stopped, permission granted: the page says the agent is not running
// Between them, GET /estado from outside the browser shows that the reading stays with the agent.

import * as fs from "node:fs";
import * as path from "node:path";
import {
  afirmar, anotarConsola, cargarChromium, cerrarServidor, comprobarLectura, conPlazo, corrida, enLaPagina,
  nuevoContexto, pedirAlAgente, REGISTROS, servirCarpeta,
} from "./comun.mjs";
import { certificado, lanzarPublico, opcionesPublicas, SITIO } from "./sitio_publico.mjs";

// Sets the page's local-network permission in one browser context, as the user's choice in the
// prompt or in the site settings would. Chromium 156 names it "loopback-network" for 127.0.0.1.
// The DevTools session stays open: Chromium drops the permissions it set when it detaches.
async function permiso(contexto, pagina, origen, setting) {
  const cdp = await contexto.newCDPSession(pagina);
  const { targetInfo } = await cdp.send("Target.getTargetInfo");
  await cdp.send("Browser.setPermission", {
    permission: { name: "loopback-network" }, setting, origin: origen, browserContextId: targetInfo.browserContextId,
  });
}

// A fresh browser profile with the permission set for `origen`, and the example page loaded from `sitio`.
async function abrir(navegador, consola, nombre, sitio, origen, setting) {
  const contexto = await nuevoContexto(navegador);
  const pagina = await contexto.newPage();
  anotarConsola(pagina, nombre, consola);
  await permiso(contexto, pagina, origen, setting);
  await pagina.goto(`${sitio}/index.html`);
  return { contexto, pagina };
}

const diagnosticar = (pagina, preguntar) => enLaPagina(pagina, (p) => window.rivivu.diagnosticar({ preguntar: p }), preguntar);

// The diagnosis that the page's script gets, and the one that the page shows, are `situacion`.
async function comprobarDiagnostico(pagina, situacion, que) {
  let d;
  for (const preguntar of [false, true]) {
    d = await diagnosticar(pagina, preguntar);
    afirmar(d.valor?.situacion === situacion, `${que}: diagnosticar({ preguntar: ${preguntar} }) da ${situacion} (recibido ${JSON.stringify(d)})`);
  }
  const esperado = d.valor.mensaje;
  await pagina.waitForFunction((m) => document.getElementById("diagnostico-mensaje").textContent === m, esperado, { timeout: 5000 })
    .catch(async () => afirmar(false, `${que}: la página muestra «${esperado}» (muestra «${await pagina.textContent("#diagnostico-mensaje")}»)`));
  return d.valor;
}

async function reservada(origen, que) {
  const e = await pedirAlAgente("GET", "/estado", origen);
  afirmar(e.status === 200 && e.json.disponible === true, `${que}: la lectura sigue en el agente (${JSON.stringify(e.json)})`);
}

async function principal() {
  const op = opcionesPublicas(process.argv.slice(2));
  const chromium = cargarChromium(op.modulos);
  const hosts = [op.origen, op.ajeno].map((o) => new URL(o).hostname);

  return corrida(op, { nombre: "e2e-publico", origen: op.origen }, async (c) => {
    const { tls, pin } = certificado(path.join(c.hogar, "tls"), hosts);
    const servidor = await servirCarpeta(op.pagina, { ...SITIO, tls });
    c.alSalir(() => cerrarServidor(servidor));
    const consola = [];
    c.alSalir(() => fs.writeFileSync(path.join(op.salida, "consola.log"), consola.join("\n") + "\n"));
    const navegador = c.navegador = await lanzarPublico(chromium, hosts, pin);
    await c.arrancar((e) => e.disponible, 30_000, "la lectura del medidor en el agente");

    // 1. Denied. The page learns it from the permission, says so, and after a click on its button
    //    shows how to allow the site again.
    {
      const { contexto, pagina } = await abrir(navegador, consola, "denegada", op.origen, op.origen, "denied");
      const d = await comprobarDiagnostico(pagina, "permiso_denegado", "permiso denegado");
      afirmar(d.permiso === "denied", `permiso denegado: el permiso se lee denied (${d.permiso})`);
      await pagina.click("#leer");
      await pagina.waitForSelector("#ayuda-permiso:not([hidden])", { timeout: 5000 });
      afirmar((await pagina.textContent("#ayuda-ajustes")).includes(encodeURIComponent(op.origen)), "la ayuda nombra el sitio en los ajustes de Chrome");
      afirmar(await pagina.isHidden("#lectura"), "con el permiso denegado la página no muestra ninguna lectura");
      await pagina.screenshot({ path: path.join(op.salida, "permiso-denegado.png"), fullPage: true });
      await contexto.close();
      await reservada(op.origen, "tras el permiso denegado");
    }

    // 2. Another public origin, with the permission: the agent answers it without CORS headers, so
    //    the page can tell it from an agent that is not there, and its read gets nothing.
    {
      const { contexto, pagina } = await abrir(navegador, consola, "ajena", op.ajeno, op.ajeno, "granted");
      const d = await comprobarDiagnostico(pagina, "origen_rechazado", "otro origen público");
      afirmar(d.permiso === "granted", `otro origen: el permiso se lee granted (${d.permiso})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(2)), 15_000, "lectura desde el otro origen");
      afirmar(lectura.rechazo, `POST /leer desde ${op.ajeno} se rechaza (recibido ${JSON.stringify(lectura)})`);
      await contexto.close();
      await reservada(op.origen, `tras la lectura desde ${op.ajeno}`);
    }

    // 3. Granted: the diagnosis reports the agent, its version and state; the page takes the reading.
    let pagina;
    {
      ({ pagina } = await abrir(navegador, consola, "permitida", op.origen, op.origen, "granted"));
      const d = await comprobarDiagnostico(pagina, "funciona", "permiso concedido");
      const directo = await pedirAlAgente("GET", "/estado", op.origen);
      afirmar(d.estado?.version === directo.json.version && d.mensaje.includes(`versión ${directo.json.version}`) &&
        d.estado.disponible === true, `la diagnosis da la versión y el estado del agente (${JSON.stringify(d)})`);
      const lectura = await conPlazo(enLaPagina(pagina, () => window.rivivu.leer(30)), 40_000, "lectura con el permiso");
      afirmar(!lectura.rechazo, `POST /leer con el permiso no se rechaza (${lectura.rechazo})`);
      comprobarLectura(lectura.valor, op.serie, REGISTROS, "lectura desde el sitio público");
      const despues = await pedirAlAgente("GET", "/estado", op.origen);
      afirmar(despues.json.disponible === false, "la página se llevó la lectura");
    }

    // 4. The agent stops; the open page notices on its own and says so.
    await c.detener();
    await comprobarDiagnostico(pagina, "sin_agente", "agente detenido");

    console.log("e2e público: todo bien");
  });
}

process.exitCode = await principal();
