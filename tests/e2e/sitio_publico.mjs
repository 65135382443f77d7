// The public https site the runs from a public origin share: both host names mapped to one local
// https server with a certificate made for the run, which the browser treats as a public address,
// so that every request to the agent on 127.0.0.1 meets the browser's local-network rules.

import { spawnSync } from "node:child_process";
import * as crypto from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";
import { afirmar, argumentos, lanzarChromium } from "./comun.mjs";

// The https server for both host names, made public in the browser's eyes by its address and port.
export const SITIO = { host: "127.0.0.1", port: 8443 };

// The command line of a run from the public site: the common options, --origen and --ajeno (each
// https:// and a host name), and `mas`.
export function opcionesPublicas(argv, mas = []) {
  const op = argumentos(argv, ["modulos", "pagina", "salida", "serie", "origen", "ajeno", ...mas]);
  for (const o of ["origen", "ajeno"]) {
    afirmar(/^https:\/\/[a-z0-9.-]+$/.test(op[o]), `--${o} es https:// y un nombre de host: ${op[o]}`);
  }
  return op;
}

// A throwaway certificate for both host names; the browser accepts it by its key's pin only.
export function certificado(carpeta, hosts) {
  fs.mkdirSync(carpeta, { recursive: true });
  const key = path.join(carpeta, "clave.pem");
  const cert = path.join(carpeta, "certificado.pem");
  const r = spawnSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "1", "-subj", `/CN=${hosts[0]}`,
    "-addext", `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(",")}`], { encoding: "utf8", timeout: 20_000 });
  afirmar(r.status === 0, `openssl hace el certificado de prueba: ${r.error?.message ?? r.stderr}`);
  const pem = fs.readFileSync(cert);
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: "spki", format: "der" });
  return { tls: { key: fs.readFileSync(key), cert: pem }, pin: crypto.createHash("sha256").update(spki).digest("base64") };
}

// Chromium with both host names on the local site, that site a public address, its certificate pinned.
export function lanzarPublico(chromium, hosts, pin) {
  return lanzarChromium(chromium, [
    `--host-resolver-rules=${hosts.map((h) => `MAP ${h} ${SITIO.host}:${SITIO.port}`).join(", ")}`,
    `--ip-address-space-overrides=${SITIO.host}:${SITIO.port}=public`,
    `--ignore-certificate-errors-spki-list=${pin}`,
  ]);
}
