/**
 * Whether the agent's version is at least `minima`. Versions are dotted numbers; one that is not
 * ("dev", a build without a version) satisfies any minimum.
 * @param {string} version
 * @param {string} [minima]
 */
export function versionSuficiente(version: string, minima?: string): boolean;
/**
 * The browser by what it supports: Firefox by a property only Gecko has; Chromium's browsers by
 * their brands (User-Agent Client Hints), Edge by its own. Anything else is "otro".
 * @param {any} g the global object
 * @returns {Navegador}
 */
export function detectarNavegador(g?: any): Navegador;
/**
 * What a page shows of a situation: its code, texts, permission and help, and of the agent's
 * answer its version, cause, whether the meter is plugged in and a reading waits (its state word
 * only from an agent without causes). The agent's own state line is left out.
 * @param {Situacion} s
 */
export function claveVisible(s: Situacion): string;
/**
 * A client over `entorno`. The module's own functions are one made over the browser's globals.
 * @param {Entorno} [entorno]
 * @returns {Cliente}
 */
export function crearCliente(entorno?: Entorno): Cliente;
/**
 * GET /estado: the agent's state, at once.
 * Rejects with a RivivuError: "tiempo_agotado" after `tiempo` seconds, or the situation that
 * stands in the way ("sin_agente", "permiso_denegado", "origen_rechazado", "version_vieja", …).
 * @param {OpcionesEstado} [op]
 * @returns {Promise<Estado>}
 */
export function estado(op?: OpcionesEstado): Promise<Estado>;
/**
 * POST /leer: the reading, which the agent hands out once (to every read waiting at that moment).
 * The agent waits up to `esperar` seconds for the meter. The read ends at once, with that cause's
 * situation, when the agent says the user must act first (CAUSAS_QUE_PIDEN_ACTUAR), before it
 * starts or while it waits; `alAvanzar` hears the steps meanwhile. While the browser's prompt is
 * up, the read waits for the answer (up to 2 minutes) and goes on by itself after «Permitir»; a
 * prompt closed without an answer gives "permiso_sin_respuesta". A hung agent gives
 * "agente_colgado", as diagnosticar() does.
 * @param {OpcionesLeer} [op]
 * @returns {Promise<Lectura>}
 */
export function leer(op?: OpcionesLeer): Promise<Lectura>;
/**
 * What stands between this page and the agent, with its texts for the user in this browser's
 * words. Sends nothing while the permission is still to be asked, unless `preguntar` (from a click).
 * @param {OpcionesDiagnostico} [op]
 * @returns {Promise<Situacion>}
 */
export function diagnosticar(op?: OpcionesDiagnostico): Promise<Situacion>;
/**
 * Calls `alCambiar` with the situation now and whenever what the page shows would change (its
 * code, texts, permission, help, or the agent's version, cause, meter plugged in, reading waiting);
 * returns the function that stops it (as does aborting `signal`).
 * @param {(s: Situacion) => void} alCambiar
 * @param {{ signal?: AbortSignal }} [op]
 * @returns {() => void}
 */
export function observar(alCambiar: (s: Situacion) => void, op?: {
    signal?: AbortSignal;
}): () => void;
/**
 * The browser's permission for this page to reach the agent ("unknown" where the browser has none).
 * @returns {Promise<Permiso>}
 */
export function permiso(): Promise<Permiso>;
/**
 * The address of the browser's settings that hold the permission, for the user to paste into the
 * address bar (a page cannot open it itself): Chrome's and Edge's for the top-level site,
 * Firefox's permissions; undefined for any other browser.
 * @returns {string | undefined}
 */
export function enlaceAjustes(): string | undefined;
/**
 * The browser whose words the texts use.
 * @returns {Navegador}
 */
export function navegador(): Navegador;
/**
 * The records as hex text, 16 bytes a line.
 * @param {number[]} registros
 */
export function hex(registros: number[]): string;
/** The client's own version (the package's). */
export const VERSION: "3.0.0";
/** Where the agent listens. */
export const AGENTE: "http://127.0.0.1:47823";
/** The oldest agent this client works with. An agent built without a version ("dev") satisfies it. */
export const VERSION_MINIMA: "1.0.0";
/**
 * Every `codigo` a RivivuError or a diagnosis can carry: the situations, then the failures of one call.
 * @typedef {"funciona" | "permiso_pendiente" | "permiso_sin_respuesta" | "permiso_denegado" | "bloqueado_por_marco"
 *   | "sin_agente" | "origen_rechazado" | "agente_colgado" | "version_vieja" | "desenchufado" | "esperando_lnk"
 *   | "ya_leido" | "sin_permiso_usb" | "medidor_ocupado" | "sin_lectura" | "cancelado" | "tiempo_agotado"} Codigo
 */
/**
 * The causes this client knows (GET /estado's `causa`).
 * @typedef {"desenchufado" | "leyendo" | "lista" | "ya_leido" | "esperando_lnk" | "sin_permiso" | "sin_regla"
 *   | "reenchufar" | "otra_sesion" | "ocupado" | "en_otra_sesion"} CausaConocida
 */
/**
 * The agent's word for why it is where it is (GET /estado's `causa`): one of the known words, or
 * a word of a newer agent, which a page treats as no trouble.
 * @typedef {CausaConocida | (string & {})} Causa
 */
/**
 * The answer of GET /estado.
 * @typedef {object} Estado
 * @property {true} ok
 * @property {string} version the agent's version ("dev" for a build without one)
 * @property {"esperando" | "leyendo" | "listo" | "error"} estado
 * @property {string} mensaje the agent's own state line
 * @property {boolean} conectado whether the meter is plugged in
 * @property {boolean} disponible whether a reading waits for the page
 * @property {Causa} [causa] absent from agents before the cause was added
 */
/**
 * One reading, as POST /leer hands it out.
 * @typedef {object} Lectura
 * @property {true} ok
 * @property {string} serie the meter's serial number (may be empty)
 * @property {number[]} registros the meter's raw record bytes, 0 to 255, end mark 0x03 0x04 included
 * @property {string} leido when it was read: YYYY-MM-DDThh:mm:ssZ
 */
/**
 * The browser's permission for this page to reach the agent, or "unknown" where the browser has none.
 * @typedef {"granted" | "denied" | "prompt" | "unknown"} Permiso
 */
/**
 * The browser the texts are written for: found by what the browser supports, "otro" for any other.
 * @typedef {"chrome" | "edge" | "firefox" | "otro"} Navegador
 */
/**
 * A text for the user: what is wrong (or going on), and what to do.
 * @typedef {{ mensaje: string, accion: string }} Texto
 */
/**
 * What stands between the page and the agent, ready to show.
 * @typedef {object} Situacion
 * @property {Codigo} situacion
 * @property {string} mensaje what is wrong (or what is going on), in Spanish
 * @property {string} accion what the user can do, in Spanish
 * @property {Permiso} permiso the browser's permission ("loopback-network")
 * @property {Navegador} navegador the browser the texts name
 * @property {Estado} [estado] the agent's answer, when it gave one
 * @property {Causa} [causa] the agent's cause, when it gave one
 * @property {string} [ajustes] for a denied permission: the address of the browser's settings
 *   that hold it (Chrome and Edge: the top-level site's; Firefox: its permissions), to paste into
 *   the address bar; absent for any other browser
 * @property {readonly string[]} [pasos] for a denied permission: the steps that allow the site again
 */
/** @type {readonly Codigo[]} */
export const CODIGOS: readonly Codigo[];
/** A failure of the client, with one of CODIGOS and its texts for the user. */
export class RivivuError extends Error {
    /**
     * The texts are those of `datos` or, without them, the module's neutral ones (TEXTOS).
     * @param {Codigo} codigo
     * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, permiso?: Permiso, cause?: unknown }} [datos]
     */
    constructor(codigo: Codigo, datos?: {
        mensaje?: string;
        accion?: string;
        estado?: Estado;
        causa?: Causa;
        permiso?: Permiso;
        cause?: unknown;
    });
    /** @type {Codigo} */
    codigo: Codigo;
    /** @type {string} */
    mensaje: string;
    /** @type {string} */
    accion: string;
    /** @type {Estado | undefined} */
    estado: Estado | undefined;
    /** @type {Causa | undefined} */
    causa: Causa | undefined;
    /** @type {Permiso | undefined} */
    permiso: Permiso | undefined;
}
/**
 * Every code's text, in words that name no browser.
 * @type {Readonly<Record<Codigo, Readonly<Texto>>>}
 */
export const TEXTOS: Readonly<Record<Codigo, Readonly<Texto>>>;
/**
 * The texts that differ by browser: the permission's prompt, its denial, and, for a denial, the
 * steps that allow the site again (`pasos`). Chrome and Edge share Chromium's prompt; Edge names
 * its own panel.
 * @type {Readonly<Record<Exclude<Navegador, "otro">, Readonly<Partial<Record<Codigo, Readonly<Texto>>> & { red_local?: string, pasos: readonly string[] }>>>}
 */
export const TEXTOS_NAVEGADOR: Readonly<Record<Exclude<Navegador, "otro">, Readonly<Partial<Record<Codigo, Readonly<Texto>>> & {
    red_local?: string;
    pasos: readonly string[];
}>>>;
/**
 * The situation each cause of the agent gives; leyendo and lista are no trouble at all. A cause
 * not listed here (a newer agent's) gives "funciona".
 * @type {Readonly<Record<CausaConocida, Codigo>>}
 */
export const SITUACION_DE_CAUSA: Readonly<Record<CausaConocida, Codigo>>;
/**
 * The causes after which no reading can come until the user acts: leer() ends with their
 * situation as soon as the agent says so.
 * @type {readonly CausaConocida[]}
 */
export const CAUSAS_QUE_PIDEN_ACTUAR: readonly CausaConocida[];
/**
 * Every `codigo` a RivivuError or a diagnosis can carry: the situations, then the failures of one call.
 */
export type Codigo = "funciona" | "permiso_pendiente" | "permiso_sin_respuesta" | "permiso_denegado" | "bloqueado_por_marco" | "sin_agente" | "origen_rechazado" | "agente_colgado" | "version_vieja" | "desenchufado" | "esperando_lnk" | "ya_leido" | "sin_permiso_usb" | "medidor_ocupado" | "sin_lectura" | "cancelado" | "tiempo_agotado";
/**
 * The causes this client knows (GET /estado's `causa`).
 */
export type CausaConocida = "desenchufado" | "leyendo" | "lista" | "ya_leido" | "esperando_lnk" | "sin_permiso" | "sin_regla" | "reenchufar" | "otra_sesion" | "ocupado" | "en_otra_sesion";
/**
 * The agent's word for why it is where it is (GET /estado's `causa`): one of the known words, or
 * a word of a newer agent, which a page treats as no trouble.
 */
export type Causa = CausaConocida | (string & {});
/**
 * The answer of GET /estado.
 */
export type Estado = {
    ok: true;
    /**
     * the agent's version ("dev" for a build without one)
     */
    version: string;
    estado: "esperando" | "leyendo" | "listo" | "error";
    /**
     * the agent's own state line
     */
    mensaje: string;
    /**
     * whether the meter is plugged in
     */
    conectado: boolean;
    /**
     * whether a reading waits for the page
     */
    disponible: boolean;
    /**
     * absent from agents before the cause was added
     */
    causa?: Causa;
};
/**
 * One reading, as POST /leer hands it out.
 */
export type Lectura = {
    ok: true;
    /**
     * the meter's serial number (may be empty)
     */
    serie: string;
    /**
     * the meter's raw record bytes, 0 to 255, end mark 0x03 0x04 included
     */
    registros: number[];
    /**
     * when it was read: YYYY-MM-DDThh:mm:ssZ
     */
    leido: string;
};
/**
 * The browser's permission for this page to reach the agent, or "unknown" where the browser has none.
 */
export type Permiso = "granted" | "denied" | "prompt" | "unknown";
/**
 * The browser the texts are written for: found by what the browser supports, "otro" for any other.
 */
export type Navegador = "chrome" | "edge" | "firefox" | "otro";
/**
 * A text for the user: what is wrong (or going on), and what to do.
 */
export type Texto = {
    mensaje: string;
    accion: string;
};
/**
 * What stands between the page and the agent, ready to show.
 */
export type Situacion = {
    situacion: Codigo;
    /**
     * what is wrong (or what is going on), in Spanish
     */
    mensaje: string;
    /**
     * what the user can do, in Spanish
     */
    accion: string;
    /**
     * the browser's permission ("loopback-network")
     */
    permiso: Permiso;
    /**
     * the browser the texts name
     */
    navegador: Navegador;
    /**
     * the agent's answer, when it gave one
     */
    estado?: Estado;
    /**
     * the agent's cause, when it gave one
     */
    causa?: Causa;
    /**
     * for a denied permission: the address of the browser's settings
     * that hold it (Chrome and Edge: the top-level site's; Firefox: its permissions), to paste into
     * the address bar; absent for any other browser
     */
    ajustes?: string;
    /**
     * for a denied permission: the steps that allow the site again
     */
    pasos?: readonly string[];
};
/**
 * What the client takes from its surroundings; each defaults to the browser's own, looked up at
 * the time of each call. Tests hand in stand-ins.
 */
export type Entorno = {
    fetch?: typeof fetch;
    /**
     * navigator.permissions
     */
    permisos?: {
        query(d: {
            name: string;
        }): Promise<{
            state: string;
            addEventListener?: Function;
            removeEventListener?: Function;
        }>;
    };
    AbortController?: typeof AbortController;
    setTimeout?: (f: () => void, ms: number) => any;
    clearTimeout?: (t: any) => void;
    /**
     * location
     */
    ubicacion?: {
        hostname?: string;
        origin?: string;
        ancestorOrigins?: ArrayLike<string>;
    };
    /**
     * document
     */
    documento?: {
        featurePolicy?: {
            allowsFeature(f: string): boolean;
            features?(): string[];
        };
    };
    /**
     * the browser whose words the texts use (found by feature tests when absent)
     */
    navegador?: Navegador;
    /**
     * the page's own texts, in place of the
     * client's for every browser (a cause's own text still wins within its situation)
     */
    textos?: Partial<Record<Codigo, Partial<Texto>>>;
    /**
     * the agent's address
     */
    agente?: string;
    /**
     * the oldest agent accepted
     */
    versionMinima?: string;
    /**
     * seconds before a refused connection is tried again (0.25)
     */
    pausaReintento?: number;
    /**
     * seconds the diagnosis waits for an answer (4)
     */
    plazoSonda?: number;
    /**
     * seconds a request waits while the browser's prompt is up
     * and unanswered (120); then it fails with "permiso_sin_respuesta"
     */
    plazoPregunta?: number;
    /**
     * a number in [0, 1) (Math.random): spreads the pauses between tries
     */
    azar?: () => number;
};
export type OpcionesEstado = {
    /**
     * cancels the call (RivivuError "cancelado")
     */
    signal?: AbortSignal;
    /**
     * seconds to wait for the answer, 5 by default (RivivuError
     * "tiempo_agotado"); no time runs while the browser's prompt is up (it has a bound of its own)
     */
    tiempo?: number;
};
export type OpcionesLeer = {
    /**
     * seconds the agent waits for a reading, 1 to 120 (30 by default)
     */
    esperar?: number;
    /**
     * cancels the call (RivivuError "cancelado")
     */
    signal?: AbortSignal;
    /**
     * called with the situation while the read waits,
     * whenever what the page shows would change: the browser's prompt up ("permiso_pendiente"), the
     * meter unplugged ("desenchufado"), not in Lnk yet ("esperando_lnk"), being read ("funciona"
     * with `causa` "leyendo")
     */
    alAvanzar?: (s: Situacion) => void;
};
export type OpcionesDiagnostico = {
    /**
     * send the request also while the permission is still to be
     * asked (from a click: the browser then shows its prompt)
     */
    preguntar?: boolean;
    signal?: AbortSignal;
};
export type Cliente = {
    /**
     * GET /estado: the agent's state, at once.
     */
    estado: (op?: OpcionesEstado) => Promise<Estado>;
    /**
     * POST /leer: waits up to `esperar` seconds
     * for a reading; ends at once when the agent says the user must act first.
     */
    leer: (op?: OpcionesLeer) => Promise<Lectura>;
    /**
     * What stands between
     * this page and the agent, with its texts for the user; never rejects but for "cancelado".
     */
    diagnosticar: (op?: OpcionesDiagnostico) => Promise<Situacion>;
    /**
     *   Calls `alCambiar` now and whenever what the page shows would change; returns the stop.
     */
    observar: (alCambiar: (s: Situacion) => void, op?: {
        signal?: AbortSignal;
    }) => () => void;
    /**
     * The browser's permission for this page to reach the agent.
     */
    permiso: () => Promise<Permiso>;
    /**
     * The address of the browser's settings that hold
     * the permission, to paste into the address bar (undefined for a browser without one).
     */
    enlaceAjustes: () => string | undefined;
    /**
     * The browser whose words the texts use.
     */
    navegador: () => Navegador;
};
