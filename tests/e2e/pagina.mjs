// The example page's words for every cause the agent can give, in Debian's Chromium, headless:
// the agent's answers are stood in for by the browser's own request routing, so that every cause
// (also those the agent on this machine cannot produce) is shown. For each: the diagnosis box's
// two texts word for word, whether it is drawn as a step or as trouble, the meter's line, the
// steps' marks. Also: the page's favicon is there, and nothing but the refused connections
// reaches the console while the agent is down.
//
//   node pagina.mjs --modulos DIR --pagina DIR --salida DIR

import * as fs from "node:fs";
import * as path from "node:path";
import { afirmar, anotarConsola, cargarChromium, cerrarServidor, conPlazo, lanzarChromium, nuevoContexto, servirCarpeta } from "./comun.mjs";

const SITIO = { host: "127.0.0.1", port: 8765, origen: "http://localhost:8765" };
const AGENTE = "http://127.0.0.1:47823";

const ESTADO = { ok: true, version: "1.0.0", estado: "esperando", mensaje: "Esperando el medidor", conectado: true, disponible: false };

// causa, estado, the box's texts (null: box hidden), how it is drawn, the meter's line, the steps' marks
const FILAS = [
  ["desenchufado", "esperando", ["El medidor no está enchufado.", "Enchufá el medidor a la computadora con su cable USB."],
    "paso", "No está enchufado", ["actual", "", ""]],
  ["esperando_lnk", "error", ["Esperando que el medidor muestre Lnk…", "Poné el medidor en modo Lnk: la lectura empieza sola."],
    "paso", "Esperando que muestre Lnk…", ["hecho", "actual", ""]],
  ["leyendo", "leyendo", ["El agente Rivivu Quibel está funcionando en esta computadora (versión 1.0.0).", "Leyendo el medidor…"],
    "paso", "Leyendo el medidor…", ["hecho", "hecho", "actual"]],
  ["lista", "listo", null, "bien", "Leído", null],
  ["ya_leido", "esperando", ["Este medidor ya se leyó desde que se enchufó.", "Para leerlo de nuevo, desenchufalo y volvé a enchufarlo."],
    "paso", "Leído", null],
  ["sin_permiso", "error", ["El agente no tiene permiso para usar el medidor.",
    "Instalá el paquete de Rivivu Quibel (trae la regla de udev que da el permiso), desenchufá el medidor y volvé a enchufarlo."],
  "problema", "Sin permiso para usarlo", null],
  ["sin_regla", "error", ["El agente no tiene permiso para usar el medidor: falta la regla de udev del paquete.",
    "Instalá el paquete de Rivivu Quibel, desenchufá el medidor y volvé a enchufarlo."], "problema", "Sin permiso para usarlo", null],
  ["reenchufar", "error", ["El agente todavía no tiene permiso para usar el medidor.",
    "Desenchufá el medidor y volvé a enchufarlo. Si sigue igual, usalo desde la sesión que está en la pantalla de la computadora."], "problema", "Sin permiso para usarlo", null],
  ["otra_sesion", "error", ["El medidor lo tiene la sesión que está en la pantalla de la computadora, no esta.",
    "Abrí Rivivu Quibel y esta página en esa sesión."], "problema", "Sin permiso para usarlo", null],
  ["ocupado", "error", ["Otro programa está usando el medidor.", "Cerralo: el agente lee el medidor en cuanto queda libre."],
    "problema", "Lo está usando otro programa", null],
  ["en_otra_sesion", "esperando", ["Otra sesión de esta computadora está usando el medidor.", "Volvé a esa sesión para leerlo, o cerrala."],
    "problema", "Lo está usando otra sesión", null],
];

async function principal() {
  const op = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) op[argv[i].replace(/^--/, "")] = argv[i + 1];
  for (const r of ["modulos", "pagina", "salida"]) afirmar(op[r], `falta --${r}`);
  fs.mkdirSync(op.salida, { recursive: true });
  const chromium = cargarChromium(op.modulos);
  const servidor = await servirCarpeta(op.pagina, SITIO);
  const navegador = await lanzarChromium(chromium);
  const consola = [];
  const plazo = setTimeout(() => { console.error("la prueba superó 90 s"); process.exit(2); }, 90_000);
  try {
    const contexto = await nuevoContexto(navegador);
    let respuesta = null;  // null: nobody listens
    await contexto.route(`${AGENTE}/**`, async (ruta) => {
      if (!respuesta) return ruta.abort("connectionrefused");
      const cors = { "Access-Control-Allow-Origin": SITIO.origen, "Vary": "Origin", "Cache-Control": "no-store" };
      if (ruta.request().method() === "OPTIONS") return ruta.fulfill({ status: 204, headers: cors });
      return ruta.fulfill({ status: 200, contentType: "application/json", headers: cors, body: JSON.stringify(respuesta) });
    });
    const pagina = await contexto.newPage();
    anotarConsola(pagina, "pagina", consola);
    const favicon = pagina.waitForResponse((r) => r.url().endsWith("/favicon.svg"), { timeout: 10_000 });
    await pagina.goto(`${SITIO.origen}/index.html`);
    afirmar((await favicon).status() === 200, "la página tiene su ícono");

    // Nobody there: the page says so, and its console holds only the refused connections.
    const texto = (id) => pagina.textContent(`#${id}`);
    await pagina.waitForFunction(() => document.getElementById("diagnostico").dataset.situacion === "sin_agente");
    afirmar(await texto("diagnostico-mensaje") === "El agente Rivivu Quibel no responde en esta computadora." &&
      await texto("diagnostico-accion") === "Abrilo desde el menú de aplicaciones; si no lo tenés, instalalo. Después volvé a intentar." &&
      await texto("agente-texto") === "sin conexión", "sin agente: los textos de la página");
    const ajenas = consola.filter((l) => !l.includes("net::ERR_CONNECTION_REFUSED"));
    afirmar(ajenas.length === 0, `sin agente, la consola no tiene otra cosa que las conexiones rechazadas: ${ajenas.join("\n")}`);

    for (const [causa, estado, textos, dibujo, medidor, pasos] of FILAS) {
      respuesta = { ...ESTADO, estado, causa, disponible: causa === "lista" };
      const que = `causa ${causa}`;
      // The watch looks every second once the agent answers; the first look after the agent
      // appears comes within 3 s.
      await pagina.waitForFunction((c) => document.getElementById("medidor").dataset.causa === c, causa, { timeout: 12_000 })
        .catch(() => afirmar(false, `${que}: la página lo muestra`));
      afirmar(await texto("estado-texto") === medidor, `${que}: el medidor dice «${medidor}» (dice «${await texto("estado-texto")}»)`);
      if (textos) {
        await pagina.waitForFunction(([m, a]) => document.getElementById("diagnostico-mensaje").textContent === m &&
          document.getElementById("diagnostico-accion").textContent === a, textos, { timeout: 5000 })
          .catch(async () => afirmar(false, `${que}: la página dice ${JSON.stringify(textos)} (dice ${JSON.stringify([await texto("diagnostico-mensaje"), await texto("diagnostico-accion")])})`));
      }
      const dibujado = await pagina.evaluate(() => ({
        oculto: document.getElementById("diagnostico").hidden,
        caja: document.getElementById("diagnostico").className,
        medidor: document.getElementById("medidor").className,
        agente: document.getElementById("agente").className,
        pasos: document.getElementById("pasos").hidden ? null : [...document.querySelectorAll("#pasos li")].map((li) => li.className),
      }));
      afirmar(dibujado.oculto === (textos === null), `${que}: la caja del diagnóstico ${textos ? "se ve" : "no se ve"}`);
      if (textos) afirmar(dibujado.caja === dibujo, `${que}: la caja se dibuja como ${dibujo} (${dibujado.caja})`);
      afirmar(dibujado.medidor === dibujo, `${que}: el punto del medidor se dibuja como ${dibujo} (${dibujado.medidor})`);
      afirmar(dibujado.agente === "bien", `${que}: el punto del agente es el de un agente que funciona (${dibujado.agente})`);
      afirmar(JSON.stringify(dibujado.pasos) === JSON.stringify(pasos), `${que}: los pasos ${JSON.stringify(pasos)} (${JSON.stringify(dibujado.pasos)})`);
      if (causa === "esperando_lnk") await pagina.screenshot({ path: path.join(op.salida, "esperando-lnk.png"), fullPage: true });
    }

    // An agent older than the client needs.
    respuesta = { ...ESTADO, version: "0.9.0", causa: "desenchufado" };
    await pagina.waitForFunction(() => document.getElementById("diagnostico").dataset.situacion === "version_vieja", null, { timeout: 5000 });
    afirmar(await texto("diagnostico-mensaje") === "El agente Rivivu Quibel de esta computadora (versión 0.9.0) es demasiado viejo para esta página, que necesita la 1.0.0 o una posterior." &&
      await texto("diagnostico-accion") === "Instalá la versión nueva del agente y volvé a intentar.", "agente viejo: los textos de la página");
    console.log("página: todo bien");
    return 0;
  } catch (e) {
    console.error(e.stack || String(e));
    return 1;
  } finally {
    fs.writeFileSync(path.join(op.salida, "consola.log"), consola.join("\n") + "\n");
    await conPlazo(navegador.close(), 10_000, "cerrar chromium").catch(() => {});
    await cerrarServidor(servidor);
    clearTimeout(plazo);
  }
}

process.exitCode = await principal();
