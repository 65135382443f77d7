// End to end from a public https site in Debian's Firefox ESR, driven by puppeteer-core over
// WebDriver BiDi (the system browser, no browser of the driver's own): Firefox asks for its own
// local-network permission ("loopback-network", "… quiere acceder a otras aplicaciones y servicios
// en este dispositivo", «Permitir» / «Bloquear») before a public page may reach 127.0.0.1, and the
// example page must speak of Firefox in Firefox's words.
//
//   node firefox.mjs --modulos DIR --pagina DIR --salida DIR --serie TEXTO
//                    --origen https://HOST --ajeno https://OTRO_HOST -- PROGRAMA [ARGUMENTOS...]
//
// The page's host names resolve to 127.0.0.1 (network.dns.localDomains), where an https server
// with a certificate made for the run listens on port 443: the run needs a network namespace of
// its own in which it may bind that port (aislar.sh). Firefox is told to treat that address as a
// public one (network.lna.address_space.public.override), so every request to the agent meets its
// local-network checks as the real page's do. The permission is answered both ways as the prompt
// answers it, through WebDriver BiDi's permissions.setPermission, while a read waits:
//   1. still to be asked: the page says Firefox will ask, in Firefox's words; it sends nothing
//   2. «Bloquear» while a read waits: the read ends with the denial, the page shows Firefox's way
//      back (the site's panel, «Acceder a este dispositivo») and its settings' address
//   3. «Permitir» while a read waits: the read goes on by itself, serial number and records exact
//   4. another public origin: the agent refuses it, and the page says so
//   5. the agent frozen (SIGSTOP): the page says it does not answer; stopped: not running
// With --xvfb si, Firefox headed on a virtual display with its Spanish (Argentina) language pack,
// and its real prompt, found on the screen by its buttons' colours and clicked with xdotool:
//   6. «Bloquear»: the read ends with the denial, in Firefox's words
//   7. «Permitir»: the read the user asked for arrives by itself
//   8. Esc: Firefox takes a closed prompt for a block for the time being, and the page says so
// Each situation's texts are checked word for word, and a screenshot of each stays in SALIDA.
// Skips (77) without firefox-esr, without puppeteer-core (the npm registry could not be reached),
// or where port 443 cannot be bound.

import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as path from "node:path";
import {
  afirmar, casaDeNavegador, cerrarServidor, comprobarLectura, conPlazo, corrida, dormir, enPantalla, pedirAlAgente,
  REGISTROS, SALTEADA, servirCarpeta, xvfb,
} from "./comun.mjs";
import { certificado, opcionesPublicas } from "./sitio_publico.mjs";

const FIREFOX = "/usr/bin/firefox-esr";
const SITIO = { host: "127.0.0.1", port: 443 };

// What the page shows in Firefox, word for word: the diagnosis box's two texts.
const TEXTOS = {
  permiso_pendiente: ["Esta página todavía no tiene permiso del navegador para hablar con el agente Rivivu Quibel de tu computadora.",
    "Cuando Firefox te avise que esta página «quiere acceder a otras aplicaciones y servicios en este dispositivo», elegí «Permitir»."],
  permiso_denegado: ["Firefox le bloqueó a esta página «Acceder a este dispositivo», que necesita para hablar con el agente Rivivu Quibel.",
    "En la información del sitio, quitá el bloqueo de «Acceder a este dispositivo» y recargá la página."],
  ya_leido: ["Este medidor ya se leyó desde que se enchufó.", "Para leerlo de nuevo, desenchufalo y volvé a enchufarlo."],
  origen_rechazado: ["El agente Rivivu Quibel está funcionando, pero no atiende a esta dirección de la página.",
    "Abrí la página desde el menú del agente, que la abre en su dirección correcta."],
  agente_colgado: ["El agente Rivivu Quibel está abierto, pero no contesta.",
    "Cerralo y volvé a abrirlo desde el menú de aplicaciones; si no se cierra, reiniciá la sesión."],
  sin_agente: ["El agente Rivivu Quibel no responde en esta computadora.",
    "Abrilo desde el menú de aplicaciones; si no lo tenés, instalalo. Después volvé a intentar."],
};
// The way back after «Bloquear», as the page lists it.
const AYUDA = {
  titulo: "Cómo volver a permitirlo en Firefox:",
  pasos: ["Tocá el ícono que está a la izquierda de la dirección de la página.",
    "Junto a «Acceder a este dispositivo», tocá la ✕ para quitar el bloqueo.",
    "Recargá la página y, cuando Firefox vuelva a preguntar, elegí «Permitir»."],
  donde: "También podés pegar esta dirección en la barra de Firefox y buscar «Aplicaciones y servicios del dispositivo» en «Permisos»:",
  ajustes: "about:preferences#privacy",
};

function saltear(motivo) {
  console.error(`se saltea: ${motivo}`);
  process.exit(SALTEADA);
}

function cargarPuppeteer(modulos) {
  const require = createRequire(path.join(path.resolve(modulos), "package.json"));
  try {
    return require("puppeteer-core");
  } catch (e) {
    if (e.code !== "MODULE_NOT_FOUND") throw e;
    return saltear(`falta puppeteer-core en ${modulos} (no se pudo instalar desde el registro de npm)`);
  }
}

// Firefox with a profile of the run's own (puppeteer makes it and removes it), its host names on
// this machine, that address public in its eyes, and nothing that talks to the network by itself.
// Headed on `pantalla` when given, in Spanish (Argentina): Debian's language pack
// (firefox-esr-l10n-es-ar) is a system extension, which a fresh profile enables only when told.
function lanzarFirefox(puppeteer, hosts, pantalla = null) {
  const enPantallaPropia = pantalla ? {
    headless: false, defaultViewport: null, args: ["--width=1000", "--height=800"],
    env: { ...process.env, ...casaDeNavegador("rq-firefox-"), DISPLAY: pantalla, LANG: "es_AR.UTF-8", LANGUAGE: "es_AR:es" },
  } : { headless: true, defaultViewport: { width: 900, height: 760 }, env: { ...process.env, ...casaDeNavegador("rq-firefox-") } };
  return conPlazo(puppeteer.launch({
    browser: "firefox", executablePath: FIREFOX, acceptInsecureCerts: true, timeout: 30_000, ...enPantallaPropia,
    extraPrefsFirefox: {
      ...(pantalla ? { "intl.locale.requested": "es-AR", "extensions.autoDisableScopes": 0, "extensions.enabledScopes": 15 } : {}),
      "network.dns.localDomains": hosts.join(","),
      "network.dns.disableIPv6": true,
      "network.lna.address_space.public.override": `${SITIO.host}:${SITIO.port}`,
      "intl.accept_languages": "es-AR, es",
      "app.update.disabledForTesting": true,
      "browser.shell.checkDefaultBrowser": false,
    },
  }), 40_000, "iniciar firefox-esr");
}

const texto = (pagina, id) => pagina.$eval(`#${id}`, (e) => e.textContent);

// The page's diagnosis box shows `situacion` with `textos`, within `ms`.
async function muestra(pagina, situacion, [mensaje, accion], que, ms = 10_000) {
  try {
    await pagina.waitForFunction((s, m, a) => {
      const d = document.getElementById("diagnostico");
      return d.dataset.situacion === s && !d.hidden && document.getElementById("diagnostico-mensaje").textContent === m &&
        document.getElementById("diagnostico-accion").textContent === a;
    }, { timeout: ms, polling: 100 }, situacion, mensaje, accion);
  } catch {
    const visto = await pagina.evaluate(() => [document.getElementById("diagnostico").dataset.situacion,
      document.getElementById("diagnostico-mensaje").textContent, document.getElementById("diagnostico-accion").textContent]);
    afirmar(false, `${que}: la página muestra ${situacion} «${mensaje}» «${accion}» (muestra ${JSON.stringify(visto)})`);
  }
}

// Where Firefox's prompt has a button: «Permitir» is the only shape of its blue fill (#3584e4) under the
// address bar; «Bloquear», of a light neutral grey, sits just left of it on the same line. Null while the
// prompt is not up.
function botonesFirefox(pantalla) {
  const [x0, y0, ancho, alto] = [0, 70, 1000, 260];
  const rgb = enPantalla(pantalla, "import", ["-window", "root", "-crop", `${ancho}x${alto}+${x0}+${y0}`, "-depth", "8", "rgb:-"]);
  const color = (x, y) => rgb.subarray(3 * (y * ancho + x), 3 * (y * ancho + x) + 3);
  const azul = (x, y) => { const [r, g, b] = color(x, y); return r === 53 && g === 132 && b === 228; };
  // The grey darkens a little with the focus.
  const gris = (x, y) => { const [r, g, b] = color(x, y); return r === g && b === r + 1 && r >= 200 && r <= 235; };
  let caja = null;
  for (let y = 0; y < alto; y++) {
    for (let x = 0; x < ancho; x++) {
      if (!azul(x, y)) continue;
      caja = caja ? [Math.min(caja[0], x), Math.min(caja[1], y), Math.max(caja[2], x), Math.max(caja[3], y)] : [x, y, x, y];
    }
  }
  if (!caja || caja[2] - caja[0] < 40) return null;
  const y = Math.round((caja[1] + caja[3]) / 2);
  // Along a line near the buttons' top edge, above their labels.
  const fila = caja[1] + 3;
  let x = caja[0] - 1;
  while (x > 0 && !gris(x, fila)) x--;
  const derecha = x;
  while (x > 0 && gris(x, fila)) x--;
  return {
    permitir: [x0 + Math.round((caja[0] + caja[2]) / 2), y0 + y],
    bloquear: derecha - x > 20 ? [x0 + Math.round((x + derecha) / 2), y0 + y] : null,
  };
}

// The real prompt, answered on the screen: `como` is "permitir", "bloquear" or "esc".
async function contestarEnPantalla(pantalla, como, foto, fotoSinAviso) {
  // The pointer away from the prompt, whose fills change under it.
  enPantalla(pantalla, "xdotool", ["mousemove", "--sync", "5", "890"]);
  let botones = null;
  for (let i = 0; i < 50 && !botones?.bloquear; i++) {
    await dormir(200);
    botones = botonesFirefox(pantalla);
  }
  if (!botones?.bloquear) enPantalla(pantalla, "import", ["-window", "root", fotoSinAviso]);
  afirmar(botones?.bloquear, `Firefox muestra su aviso con «Bloquear» y «Permitir» (${JSON.stringify(botones)})`);
  if (foto) enPantalla(pantalla, "import", ["-window", "root", foto]);
  if (como === "esc") {
    // Without a window manager the key goes to the window under the pointer: Firefox's own,
    // which hands Esc to its open prompt.
    enPantalla(pantalla, "xdotool", ["mousemove", "--sync", "500", "700"]);
    return enPantalla(pantalla, "xdotool", ["key", "Escape"]);
  }
  const [x, y] = botones[como];
  enPantalla(pantalla, "xdotool", ["mousemove", "--sync", String(x), String(y), "click", "1"]);
}

// Sets the page's permission as the prompt's answer would.
const contestar = (pagina, origen, state) =>
  pagina.browserContext().setPermission(origen, { permission: { name: "loopback-network" }, state });

async function principal() {
  const op = opcionesPublicas(process.argv.slice(2));
  if (!fs.existsSync(FIREFOX)) saltear(`falta ${FIREFOX} (paquete Debian firefox-esr)`);
  const puppeteer = cargarPuppeteer(op.modulos);
  const hosts = [op.origen, op.ajeno].map((o) => new URL(o).hostname);

  return corrida(op, { nombre: "e2e-firefox", origen: op.origen, plazoMs: 170_000 }, async (c) => {
    const { tls } = certificado(path.join(c.hogar, "tls"), hosts);
    let servidor;
    try {
      servidor = await servirCarpeta(op.pagina, { ...SITIO, tls });
    } catch (e) {
      if (e.code === "EACCES") saltear(`no se puede abrir el puerto ${SITIO.port} (hace falta un espacio de red propio: aislar.sh)`);
      throw e;
    }
    c.alSalir(() => cerrarServidor(servidor));
    const navegador = c.navegador = await lanzarFirefox(puppeteer, hosts);
    const version = await navegador.version();
    await c.arrancar((e) => e.disponible, 30_000, "la lectura del medidor en el agente");
    const foto = (pagina, nombre) => pagina.screenshot({ path: path.join(op.salida, `firefox-${nombre}.png`), fullPage: true });
    const abrir = async (origen) => {
      const contexto = await navegador.createBrowserContext();
      const pagina = await contexto.newPage();
      pagina.setDefaultTimeout(15_000);
      await pagina.goto(`${origen}/index.html`);
      await pagina.waitForFunction(() => window.rivivu !== undefined);
      return pagina;
    };

    // 1. and 2. Still to be asked: Firefox's words, and nothing sent. Then a read, and «Bloquear».
    {
      const pagina = await abrir(op.origen);
      afirmar(await pagina.evaluate(() => window.rivivu.navegador()) === "firefox", "el cliente reconoce Firefox");
      afirmar(await pagina.evaluate(() => window.rivivu.permiso()) === "prompt", "el permiso está por preguntarse");
      await muestra(pagina, "permiso_pendiente", TEXTOS.permiso_pendiente, "permiso por preguntar");
      await foto(pagina, "permiso-pendiente");
      await pagina.click("#leer");
      await dormir(1500);
      afirmar(await texto(pagina, "aviso") === "Esperando la lectura…", "mientras Firefox pregunta, la lectura espera");
      await contestar(pagina, op.origen, "denied");
      await pagina.waitForFunction(() => document.getElementById("aviso").className === "fallo", { timeout: 10_000 });
      afirmar(await texto(pagina, "aviso") === TEXTOS.permiso_denegado.join(" "), `tras «Bloquear» la lectura dice por qué (${await texto(pagina, "aviso")})`);
      await muestra(pagina, "permiso_denegado", TEXTOS.permiso_denegado, "permiso denegado");
      const ayuda = await pagina.evaluate(() => ({
        visible: !document.getElementById("ayuda-permiso").hidden,
        titulo: document.getElementById("ayuda-titulo").textContent,
        pasos: [...document.querySelectorAll("#ayuda-pasos li")].map((li) => li.textContent),
        donde: document.getElementById("ayuda-donde").textContent,
        ajustes: document.getElementById("ayuda-ajustes").textContent,
      }));
      afirmar(JSON.stringify(ayuda) === JSON.stringify({ visible: true, ...AYUDA }), `la ayuda es la de Firefox (${JSON.stringify(ayuda)})`);
      afirmar(await pagina.$eval("#lectura", (e) => e.hidden), "con el permiso denegado no hay lectura");
      await foto(pagina, "permiso-denegado");
      const e = await pedirAlAgente("GET", "/estado", op.origen);
      afirmar(e.json.disponible === true, `la lectura sigue en el agente (${JSON.stringify(e.json)})`);
      await pagina.browserContext().close();
    }

    // 3. A read, and «Permitir»: it goes on by itself.
    {
      const pagina = await abrir(op.origen);
      await pagina.click("#leer");
      await dormir(1500);
      await contestar(pagina, op.origen, "granted");
      await pagina.waitForSelector("#lectura:not([hidden])", { timeout: 20_000 });
      const serie = await texto(pagina, "serie");
      afirmar(serie === op.serie, `tras «Permitir» la lectura llega sola (serie ${serie})`);
      await muestra(pagina, "ya_leido", TEXTOS.ya_leido, "medidor ya leído");
      await foto(pagina, "lectura");
      // The same reading, through the client's own call, for its bytes: the agent hands it out
      // once, so this one asks with the meter read and gets ya_leido at once.
      const otra = await pagina.evaluate(() => window.rivivu.leer({ esperar: 30 }).then(() => "lectura", (e) => e.codigo));
      afirmar(otra === "ya_leido", `una segunda lectura termina en seguida con ya_leido (${otra})`);
      await pagina.browserContext().close();
    }

    // 4. Another public origin, allowed: the agent refuses it.
    {
      const pagina = await abrir(op.ajeno);
      await contestar(pagina, op.ajeno, "granted");
      await muestra(pagina, "origen_rechazado", TEXTOS.origen_rechazado, "otro origen público");
      await foto(pagina, "origen-rechazado");
      await pagina.browserContext().close();
    }

    // 5. The agent stopped, then back with a fresh reading: the bytes exact.
    {
      const pagina = await abrir(op.origen);
      await contestar(pagina, op.origen, "granted");
      // Frozen first: it takes the connection and answers nothing.
      process.kill(-c.agente().pid, "SIGSTOP");
      try {
        await muestra(pagina, "agente_colgado", TEXTOS.agente_colgado, "agente detenido con SIGSTOP", 15_000);
        await foto(pagina, "agente-colgado");
      } finally {
        process.kill(-c.agente().pid, "SIGCONT");
      }
      await c.detener();
      await muestra(pagina, "sin_agente", TEXTOS.sin_agente, "agente detenido", 15_000);
      await foto(pagina, "sin-agente");
      await c.arrancar((e) => e.disponible, 30_000, "el agente de vuelta con una lectura");
      const r = await pagina.evaluate(() => window.rivivu.leer({ esperar: 30 }));
      comprobarLectura(r, op.serie, REGISTROS, "lectura en Firefox");
      await pagina.browserContext().close();
    }
    if (op.xvfb === "si") {
      await c.detener();
      await c.arrancar((e) => e.disponible, 30_000, "el agente con una lectura nueva");
      const x = await xvfb();
      const visible = await lanzarFirefox(puppeteer, hosts, x.pantalla);
      try {
        const sinAviso = path.join(op.salida, "firefox-sin-aviso.png");
        const pantalla = (nombre) => enPantalla(x.pantalla, "import", ["-window", "root", path.join(op.salida, `firefox-${nombre}.png`)]);
        const pedirLectura = async () => {
          const pagina = await (await visible.createBrowserContext()).newPage();
          await pagina.goto(`${op.origen}/index.html`);
          await muestra(pagina, "permiso_pendiente", TEXTOS.permiso_pendiente, "aviso todavía sin pedir");
          await pagina.click("#leer");
          return pagina;
        };
        // 6. «Bloquear».
        let pagina = await pedirLectura();
        await contestarEnPantalla(x.pantalla, "bloquear", path.join(op.salida, "firefox-aviso.png"), sinAviso);
        await pagina.waitForFunction(() => document.getElementById("aviso").className === "fallo", { timeout: 10_000 });
        afirmar(await texto(pagina, "aviso") === TEXTOS.permiso_denegado.join(" "), `tras «Bloquear» (${await texto(pagina, "aviso")})`);
        await muestra(pagina, "permiso_denegado", TEXTOS.permiso_denegado, "aviso contestado con «Bloquear»");
        pantalla("aviso-bloquear");
        await pagina.browserContext().close();
        // 7. «Permitir».
        pagina = await pedirLectura();
        await contestarEnPantalla(x.pantalla, "permitir", null, sinAviso);
        await pagina.waitForSelector("#lectura:not([hidden])", { timeout: 20_000 });
        afirmar(await texto(pagina, "serie") === op.serie, "tras «Permitir» la lectura llega sola");
        await muestra(pagina, "ya_leido", TEXTOS.ya_leido, "tras «Permitir»");
        pantalla("aviso-permitir");
        await pagina.browserContext().close();
        // 8. Esc.
        pagina = await pedirLectura();
        await contestarEnPantalla(x.pantalla, "esc", null, sinAviso);
        await pagina.waitForFunction(() => document.getElementById("aviso").className === "fallo", { timeout: 10_000 });
        const permiso = await pagina.evaluate(() => window.rivivu.permiso());
        afirmar(permiso === "denied", `Firefox toma el aviso cerrado por un bloqueo (${permiso})`);
        await muestra(pagina, "permiso_denegado", TEXTOS.permiso_denegado, "aviso cerrado con Esc");
        pantalla("aviso-esc");
        await pagina.browserContext().close();
        console.log("e2e firefox: el aviso real contestado con «Bloquear», «Permitir» y Esc");
      } finally {
        await conPlazo(visible.close(), 10_000, "cerrar firefox").catch(() => {});
        x.proceso.kill();
      }
    }
    console.log(`e2e firefox (${version}): todo bien`);
  });
}

process.exitCode = await principal();
