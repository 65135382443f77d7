// How a page's TypeScript uses the client: compiled against the declarations alone (rivivu.d.ts)
// to catch declarations that no longer say what the module does.
import * as rivivu from "../rivivu.js";
import { RivivuError, type Codigo, type Lectura, type Situacion } from "../rivivu.js";

export async function leerUnaVez(signal: AbortSignal): Promise<Lectura | string> {
  const e = await rivivu.estado({ signal, tiempo: 2 });
  const conectado: boolean = e.conectado;
  const causa: rivivu.Causa | undefined = e.causa;
  // A word of a newer agent compiles, and the known ones are still named.
  const nueva: boolean = e.causa === "nueva" || e.causa === "ya_leido";
  const conocida: rivivu.CausaConocida = "ocupado";
  void conectado;
  void causa;
  void nueva;
  void conocida;
  try {
    const l = await rivivu.leer({ esperar: 30, signal, alAvanzar: (s) => console.log(s.situacion, s.navegador, s.causa) });
    const bytes: number[] = l.registros;
    return `${l.serie}: ${bytes.length} bytes, ${l.leido}`;
  } catch (error) {
    if (!(error instanceof RivivuError)) throw error;
    return `${texto(error.codigo)} ${error.mensaje} ${error.accion}`;
  }
}

// Every code is named, and nothing else: a code added to or dropped from the module breaks this.
function texto(codigo: Codigo): string {
  switch (codigo) {
    case "funciona":
    case "permiso_pendiente":
    case "permiso_sin_respuesta":
    case "permiso_denegado":
    case "bloqueado_por_marco":
    case "sin_agente":
    case "origen_rechazado":
    case "agente_colgado":
    case "version_vieja":
    case "desenchufado":
    case "esperando_lnk":
    case "ya_leido":
    case "sin_permiso_usb":
    case "medidor_ocupado":
    case "sin_lectura":
    case "cancelado":
    case "tiempo_agotado":
      return codigo;
    default: {
      const nunca: never = codigo;
      return nunca;
    }
  }
}

export function mirar(): () => void {
  const detener = rivivu.observar((s: Situacion) => {
    const ajustes: string | undefined = s.ajustes;
    console.log(s.situacion, s.mensaje, s.accion, s.permiso, s.estado?.version, ajustes);
  }, { signal: new AbortController().signal });
  // @ts-expect-error: the time limit is a number of seconds
  void rivivu.estado({ tiempo: "5" });
  // @ts-expect-error: not a code of the client
  const otro: Codigo = "roto";
  void otro;
  return detener;
}

// The page's own texts, without touching the module's.
export const propio: rivivu.Cliente = rivivu.crearCliente({ textos: { sin_agente: { accion: "Llamá a soporte." } } });
// @ts-expect-error: the module's texts are read-only
rivivu.TEXTOS.sin_agente = { mensaje: "", accion: "" };
export const navegador: rivivu.Navegador = rivivu.navegador();
export const ajustes: string | undefined = rivivu.enlaceAjustes();
export const pasosFirefox: readonly string[] = rivivu.TEXTOS_NAVEGADOR.firefox.pasos;

export const version: string = rivivu.VERSION;
export const suficiente: boolean = rivivu.versionSuficiente("1.2.3", rivivu.VERSION_MINIMA);
export const diagnostico: Promise<Situacion> = rivivu.diagnosticar({ preguntar: true });
