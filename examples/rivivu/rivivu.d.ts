/**
 * Whether the agent's version is at least `minima`. Versions are dotted numbers; one that is not
 * ("dev", a build without a version) satisfies any minimum.
 * @param {string} version
 * @param {string} [minima]
 */
export function versionSuficiente(version: string, minima?: string): boolean;
/**
 * A client over `entorno`. The module's own functions are one made over the browser's globals.
 * @param {Entorno} [entorno]
 * @returns {Cliente}
 */
export function crearCliente(entorno?: Entorno): Cliente;
/**
 * The records as hex text, 16 bytes a line.
 * @param {number[]} registros
 */
export function hex(registros: number[]): string;
/** The client's own version (the package's). */
export const VERSION: "2.0.0";
/** Where the agent listens. */
export const AGENTE: "http://127.0.0.1:47823";
/** The oldest agent this client works with. An agent built without a version ("dev") satisfies it. */
export const VERSION_MINIMA: "1.0.0";
/**
 * Every `codigo` a RivivuError or a diagnosis can carry: the situations, then the failures of one call.
 * @typedef {"funciona" | "permiso_pendiente" | "permiso_denegado" | "bloqueado_por_marco" | "sin_agente"
 *   | "origen_rechazado" | "agente_colgado" | "version_vieja" | "desenchufado" | "esperando_lnk" | "ya_leido"
 *   | "sin_permiso_usb" | "medidor_ocupado" | "sin_lectura" | "cancelado" | "tiempo_agotado"} Codigo
 */
/**
 * The agent's word for why it is where it is (GET /estado's `causa`).
 * @typedef {"desenchufado" | "leyendo" | "lista" | "ya_leido" | "esperando_lnk" | "sin_permiso" | "sin_regla"
 *   | "reenchufar" | "otra_sesion" | "ocupado" | "en_otra_sesion"} Causa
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
 * What stands between the page and the agent, ready to show.
 * @typedef {object} Situacion
 * @property {Codigo} situacion
 * @property {string} mensaje what is wrong (or what is going on), in Spanish
 * @property {string} accion what the user can do, in Spanish
 * @property {Permiso} permiso the browser's permission ("loopback-network")
 * @property {Estado} [estado] the agent's answer, when it gave one
 * @property {Causa} [causa] the agent's cause, when it gave one
 * @property {string} [ajustes] for a denied permission: the address of the site's settings in Chrome
 */
/** @type {readonly Codigo[]} */
export const CODIGOS: readonly Codigo[];
/** A failure of the client, with one of CODIGOS and its texts for the user. */
export class RivivuError extends Error {
    /**
     * @param {Codigo} codigo
     * @param {{ mensaje?: string, accion?: string, estado?: Estado, causa?: Causa, permiso?: Permiso, localPermitida?: boolean, cause?: unknown }} [datos]
     */
    constructor(codigo: Codigo, datos?: {
        mensaje?: string;
        accion?: string;
        estado?: Estado;
        causa?: Causa;
        permiso?: Permiso;
        localPermitida?: boolean;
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
/** @type {Record<Codigo, { mensaje: string, accion: string }>} */
export const TEXTOS: Record<Codigo, {
    mensaje: string;
    accion: string;
}>;
/** The situation each cause of the agent gives; leyendo and lista are no trouble at all. */
/** @type {Record<Causa, Codigo>} */
export const SITUACION_DE_CAUSA: Record<Causa, Codigo>;
export function estado(op?: OpcionesEstado): Promise<Estado>;
export function leer(op?: OpcionesLeer): Promise<Lectura>;
export function diagnosticar(op?: OpcionesDiagnostico): Promise<Situacion>;
export function observar(alCambiar: (s: Situacion) => void, op?: {
    signal?: AbortSignal;
}): () => void;
export function permiso(): Promise<Permiso>;
export function enlaceAjustes(): string;
/**
 * Every `codigo` a RivivuError or a diagnosis can carry: the situations, then the failures of one call.
 */
export type Codigo = "funciona" | "permiso_pendiente" | "permiso_denegado" | "bloqueado_por_marco" | "sin_agente" | "origen_rechazado" | "agente_colgado" | "version_vieja" | "desenchufado" | "esperando_lnk" | "ya_leido" | "sin_permiso_usb" | "medidor_ocupado" | "sin_lectura" | "cancelado" | "tiempo_agotado";
/**
 * The agent's word for why it is where it is (GET /estado's `causa`).
 */
export type Causa = "desenchufado" | "leyendo" | "lista" | "ya_leido" | "esperando_lnk" | "sin_permiso" | "sin_regla" | "reenchufar" | "otra_sesion" | "ocupado" | "en_otra_sesion";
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
     * the agent's answer, when it gave one
     */
    estado?: Estado;
    /**
     * the agent's cause, when it gave one
     */
    causa?: Causa;
    /**
     * for a denied permission: the address of the site's settings in Chrome
     */
    ajustes?: string;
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
     * the agent's address
     */
    agente?: string;
    /**
     * the oldest agent accepted
     */
    versionMinima?: string;
    /**
     * seconds before a refused connection is tried again (0.5)
     */
    pausaReintento?: number;
    /**
     * seconds the diagnosis waits for an answer (4)
     */
    plazoSonda?: number;
};
export type OpcionesEstado = {
    /**
     * cancels the call (RivivuError "cancelado")
     */
    signal?: AbortSignal;
    /**
     * seconds to wait for the answer, 5 by default (RivivuError
     * "tiempo_agotado"); no time runs while the browser still asks the user for its permission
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
     * GET /estado
     */
    estado: (op?: OpcionesEstado) => Promise<Estado>;
    /**
     * POST /leer
     */
    leer: (op?: OpcionesLeer) => Promise<Lectura>;
    diagnosticar: (op?: OpcionesDiagnostico) => Promise<Situacion>;
    observar: (alCambiar: (s: Situacion) => void, op?: {
        signal?: AbortSignal;
    }) => () => void;
    permiso: () => Promise<Permiso>;
    enlaceAjustes: () => string;
};
