#!/usr/bin/env python3
"""Portability check: no Linux-only call or name where the macOS build compiles it.

CMake cannot configure for Apple here, so the check reads the sources as the macOS build sees
them: every C, C++ and Objective-C file under src/ and tools/ (minus the Linux-only backend files
listed in SOLO_LINUX) is passed through unifdef with __APPLE__ defined and __linux__ undefined,
together with the Linux-only macros of the table (the macOS headers define none of them, so an
`#ifdef O_TMPFILE` branch is gone there too). What is left is searched for the names of TABLA:
as tokens of the code (comments and string literals left out) or, for paths such as "/proc/",
inside string literals.

    python3 tools/portabilidad/portabilidad.py           # the tree; exit status 1 on a finding
    python3 tools/portabilidad/portabilidad.py --tabla   # the table, with each macOS counterpart

A finding names the file, the line, the name and what macOS offers instead. Put the call behind
the platform seam (one backend file per system, or platform/sockets.h), or inside a `__linux__`
branch with its macOS counterpart beside it.

Every file under src/ and tools/ (the Linux-only ones too) is also read as written for its
platform choices: an `#if` chain whose every condition asks for a platform (__linux__,
__APPLE__, _WIN32, Q_OS_…) and that has an `#else` arm must stop the build there with `#error`,
never guess which system the rest is. (A chain that also asks for a feature of the build, such
as `#elif RQ_CON_GUI`, has its `#else` for the build without it.)

    python3 tools/portabilidad/portabilidad.py --textos PROGRAMA ARG…

runs PROGRAMA, which prints a platform's texts one a line (its last argument names the
platform: macos, windows), and checks each through the same word matching for the words of
PALABRAS (another platform's acts and names: "udev", "paquete", "apt", …), which none of them
may carry.
"""

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass

# How a row is matched: "token" is one identifier exactly (ucred, not xucred); "familia" is every
# identifier that begins with the name (epoll_create1, epoll_event); "cadena" is text inside a
# string literal; "cabecera" is an #include path that begins with the name.
@dataclass(frozen=True)
class Fila:
    nombre: str
    forma: str
    macos: str


TABLA = [
    Fila("accept4", "token", "accept, then fcntl(F_SETFD, FD_CLOEXEC) and fcntl(F_SETFL, O_NONBLOCK)"),
    Fila("SOCK_CLOEXEC", "token", "fcntl(fd, F_SETFD, FD_CLOEXEC) after socket()/accept()"),
    Fila("SOCK_NONBLOCK", "token", "fcntl(fd, F_SETFL, flags | O_NONBLOCK)"),
    Fila("MSG_NOSIGNAL", "token", "setsockopt(SO_NOSIGPIPE) on each socket"),
    Fila("SO_PEERCRED", "token", "getpeereid(), or getsockopt(SOL_LOCAL, LOCAL_PEERCRED) with struct xucred"),
    Fila("ucred", "token", "struct xucred (LOCAL_PEERCRED), or getpeereid()"),
    Fila("sigtimedwait", "token", "sigwait() on a thread of its own, or a self-pipe fed by a handler"),
    Fila("signalfd", "familia", "kqueue with EVFILT_SIGNAL, or a self-pipe fed by a handler"),
    Fila("O_TMPFILE", "token", "a named temporary file in the same folder, then rename()"),
    Fila("AT_EMPTY_PATH", "token", "a named temporary file in the same folder, then rename()"),
    Fila("/proc/", "cadena", "_NSGetExecutablePath and realpath for the executable; libproc (proc_pidinfo) for processes"),
    Fila("epoll", "familia", "kqueue / kevent"),
    Fila("inotify", "familia", "FSEvents, or kqueue with EVFILT_VNODE"),
    Fila("eventfd", "familia", "a pipe (or kqueue EVFILT_USER)"),
    Fila("timerfd", "familia", "kqueue with EVFILT_TIMER, or dispatch timers"),
    Fila("pipe2", "token", "pipe, then fcntl(F_SETFD, FD_CLOEXEC) (and O_NONBLOCK) on each end"),
    Fila("prctl", "token", "nothing: pthread_setname_np(name) names the calling thread"),
    Fila("memfd_create", "token", "shm_open with a unique name, unlinked at once"),
    Fila("sock_diag", "familia", "libproc: proc_pidfdinfo(PROC_PIDFDSOCKETINFO) to find a socket's owner"),
    Fila("NETLINK_SOCK_DIAG", "token", "libproc: proc_pidfdinfo(PROC_PIDFDSOCKETINFO)"),
    Fila("inet_diag", "familia", "libproc: proc_pidfdinfo(PROC_PIDFDSOCKETINFO)"),
    Fila("linux/", "cabecera", "none: the Linux kernel's own headers; the system's headers, behind the seam"),
]

# Words of another platform's acts and names that no text of a platform may carry, each with
# what that platform has instead (the row's third field). Matched as whole words, case aside.
_DE_LINUX = ["udev", "paquete", "apt", "dpkg", "menú de aplicaciones"]
PALABRAS = {
    "macos": [
        Fila("udev", "palabra", "nothing: libusb claims the meter without a rule"),
        Fila("paquete", "palabra", "the app, copied to the Applications folder"),
        Fila("apt", "palabra", "the app, copied to the Applications folder"),
        Fila("dpkg", "palabra", "a new bundle over the old one"),
        Fila("menú de aplicaciones", "palabra", "the Applications folder, Launchpad or Spotlight"),
        Fila("bandeja del sistema", "palabra", "the menu bar, at the top right"),
        Fila("lista de ventanas", "palabra", "nothing: the menu bar is always there"),
        Fila("menú Inicio", "palabra", "the Applications folder"),
    ],
    "windows": [Fila(p, "palabra", "the installer, the Start menu") for p in _DE_LINUX] + [
        Fila("carpeta Aplicaciones", "palabra", "the installer, the Start menu"),
        Fila("arriba a la derecha", "palabra", "the notification area, beside the clock"),
    ],
}

# The macros that name a platform in a preprocessor condition.
MACROS_PLATAFORMA = re.compile(r"\b(?:__linux__|__linux|__gnu_linux__|__APPLE__|__MACH__|_WIN32|_WIN64|__unix__|Q_OS_\w+)\b")

# Files the macOS build never compiles, each with the reason. A folder entry ends in "/".
SOLO_LINUX = {
    "src/platform/proceso_linux.cpp": "the Linux half of the program's own information; Apple builds proceso_macos.cpp",
    "src/platform/dueno_socket_linux.cpp": "who owns a socket, through the kernel's socket diagnostics; Apple builds dueno_socket_macos.cpp",
    "src/platform/include/platform/dueno_diag.h": "the reading of the kernel's socket-diagnostics answers, for dueno_socket_linux.cpp and its test only",
    "src/platform/vigia_carpetas_linux.cpp": "the folder watcher on inotify; Apple builds vigia_carpetas_macos.cpp",
    "tools/meter/": "rq-medidor-emulado runs on umockdev, which exists only on Linux; CMake leaves it out without umockdev-1.0",
}

# Findings known and still open, by file and name, each with its reason: a file may be listed
# while its mend is under way (an entry whose name the file no longer uses fails the check, so
# the list cannot outlive its reason). Anything not listed here fails. None is open now.
CONOCIDOS = {}

EXTENSIONES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".m", ".mm", ".h.in", ".cpp.in")
CARPETAS = ("src", "tools")

# What the macOS build's preprocessor knows: Apple, not Linux, and none of the Linux-only macros.
SIMBOLOS = ["-D__APPLE__", "-D__MACH__", "-U__linux__", "-U__linux", "-Ulinux", "-U__gnu_linux__"] + [
    "-U" + f.nombre for f in TABLA if f.forma == "token" and f.nombre.isupper()
]


@dataclass(frozen=True)
class Hallazgo:
    archivo: str
    linea: int
    fila: Fila
    visto: str  # what the file has: the name itself, or a member of its family

    @property
    def nombre(self):
        return self.fila.nombre

    def __str__(self):
        como = f" ({self.visto})" if self.visto != self.nombre else ""
        return f"{self.archivo}:{self.linea}: {self.nombre}{como}; en macOS: {self.fila.macos}"


def como_lo_ve_macos(ruta):
    """The file with every branch the macOS build drops blanked out (line numbers kept)."""
    r = subprocess.run(["unifdef", "-b", "-x", "2", *SIMBOLOS, ruta], capture_output=True, text=True)
    # -x 2: 0 unchanged, 1 changed, 2 trouble.
    if r.returncode not in (0, 1):
        raise RuntimeError(f"unifdef no pudo leer {ruta}: {r.stderr.strip()}")
    return r.stdout


def separar(texto):
    """Splits C/C++ text into its code (comments and literals blanked, newlines kept) and its
    string literals, each with the line it starts on."""
    codigo = []
    cadenas = []
    i, n, linea = 0, len(texto), 1

    def blanco(s):
        return "".join(c if c == "\n" else " " for c in s)

    while i < n:
        c = texto[i]
        if texto.startswith("//", i):
            fin = texto.find("\n", i)
            fin = n if fin < 0 else fin
            codigo.append(blanco(texto[i:fin]))
            i = fin
            continue
        if texto.startswith("/*", i):
            fin = texto.find("*/", i + 2)
            fin = n if fin < 0 else fin + 2
            trozo = texto[i:fin]
            codigo.append(blanco(trozo))
            linea += trozo.count("\n")
            i = fin
            continue
        cruda = re.match(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(', texto[i:i + 24])
        if cruda and (i == 0 or not (texto[i - 1].isalnum() or texto[i - 1] == "_")):
            cierre = ")" + cruda.group(1) + '"'
            inicio = i + cruda.end()
            fin = texto.find(cierre, inicio)
            fin = n if fin < 0 else fin
            cadenas.append((linea, texto[inicio:fin]))
            trozo = texto[i:fin + len(cierre)]
            codigo.append(blanco(trozo))
            linea += trozo.count("\n")
            i = fin + len(cierre)
            continue
        if c == "'" and i > 0 and texto[i - 1].isalnum():
            # A digit separator (1'000) or the prefix of a character literal (u8'a').
            j = i - 1
            while j >= 0 and (texto[j].isalnum() or texto[j] in "_."):
                j -= 1
            if texto[j + 1].isdigit():
                codigo.append(c)
                i += 1
                continue
        if c in "\"'":
            j = i + 1
            while j < n and texto[j] != c and texto[j] != "\n":
                j += 2 if texto[j] == "\\" else 1
            if c == '"':
                cadenas.append((linea, texto[i + 1:j]))
            codigo.append(" " * (min(j, n - 1) - i + 1))
            i = j + 1
            continue
        if c == "\n":
            linea += 1
        codigo.append(c)
        i += 1
    return "".join(codigo), cadenas


def _patron(fila):
    nombre = re.escape(fila.nombre)
    if fila.forma == "token":
        return re.compile(r"(?<![\w])" + nombre + r"(?![\w])")
    if fila.forma == "familia":
        return re.compile(r"(?<![\w])" + nombre + r"\w*")
    if fila.forma == "cabecera":
        return re.compile(r'^[ \t]*#[ \t]*(?:include|import)[ \t]*[<"]' + nombre, re.M)
    if fila.forma == "palabra":
        return re.compile(r"(?<![\w])" + nombre.replace(r"\ ", r"\s+") + r"(?![\w])", re.I)
    return None


def revisar_texto(archivo, texto, tabla=TABLA):
    """The findings in one file's text as the macOS build sees it."""
    codigo, cadenas = separar(texto)
    hallazgos = []
    for fila in tabla:
        if fila.forma == "cadena":
            for linea, cadena in cadenas:
                if fila.nombre in cadena:
                    hallazgos.append(Hallazgo(archivo, linea, fila, f'en la cadena "{cadena}"'))
            continue
        # Include paths are strings or <...> to the compiler: look at the text with comments gone
        # but literals in place.
        donde = codigo if fila.forma != "cabecera" else _sin_comentarios(texto)
        for m in _patron(fila).finditer(donde):
            linea = donde.count("\n", 0, m.start()) + 1
            visto = m.group(0).strip() if fila.forma != "cabecera" else m.group(0).strip() + "…"
            hallazgos.append(Hallazgo(archivo, linea, fila, visto))
    return sorted(hallazgos, key=lambda h: (h.linea, h.nombre))


def revisar_textos(lineas, plataforma="macos"):
    """The findings in a platform's texts, one text a line: the words of another platform's that
    each carries."""
    tabla = PALABRAS[plataforma]
    hallazgos = []
    for numero, linea in enumerate(lineas, 1):
        for fila in tabla:
            m = _patron(fila).search(linea)
            if m:
                hallazgos.append(f"texto {numero}: «{m.group(0)}» en \"{linea}\"; en {plataforma}: {fila.macos}")
    return hallazgos


def elecciones_sin_error(archivo, texto):
    """Every `#else` arm of a chain of platform conditions that does not stop with `#error`."""
    codigo = _sin_comentarios(texto.replace("\\\n", " \n"))
    pila = []  # per open #if: [every condition asks for a platform, line of its #else or 0, that arm has #error]
    hallazgos = []
    for numero, linea in enumerate(codigo.split("\n"), 1):
        m = re.match(r"\s*#\s*(\w+)(.*)", linea)
        if not m:
            continue
        directiva, resto = m.group(1), m.group(2)
        if directiva in ("if", "ifdef", "ifndef"):
            pila.append([bool(MACROS_PLATAFORMA.search(resto)), 0, False])
        elif not pila:
            continue
        elif directiva == "elif":
            pila[-1][0] = pila[-1][0] and bool(MACROS_PLATAFORMA.search(resto))
        elif directiva == "else":
            pila[-1][1] = numero
        elif directiva == "error" and pila[-1][1]:
            pila[-1][2] = True
        elif directiva == "endif":
            plataforma, en_else, con_error = pila.pop()
            if plataforma and en_else and not con_error:
                hallazgos.append(f"{archivo}:{en_else}: #else de una elección de plataforma sin #error: "
                                 "nombrá cada sistema (#elif defined(…)) y terminá con #else #error")
    return hallazgos


def _sin_comentarios(texto):
    return re.sub(r"/\*.*?\*/|//[^\n]*", lambda m: re.sub(r"[^\n]", " ", m.group(0)), texto, flags=re.S)


def _solo_linux(relativa, solo_linux):
    return any(relativa == e or (e.endswith("/") and relativa.startswith(e)) for e in solo_linux)


def archivos(raiz, solo_linux=SOLO_LINUX):
    for carpeta in CARPETAS:
        for base, dirs, nombres in os.walk(os.path.join(raiz, carpeta)):
            dirs.sort()
            for nombre in sorted(nombres):
                if not nombre.endswith(EXTENSIONES):
                    continue
                relativa = os.path.relpath(os.path.join(base, nombre), raiz).replace(os.sep, "/")
                if not _solo_linux(relativa, solo_linux):
                    yield relativa


def revisar(raiz, solo_linux=SOLO_LINUX, conocidos=CONOCIDOS, tabla=TABLA):
    """Every finding that fails the check: new uses, platform choices that guess, and list
    entries that no longer hold."""
    fallos = []
    usados = {}
    for relativa in archivos(raiz, {}):
        with open(os.path.join(raiz, relativa), encoding="utf-8", errors="replace") as f:
            fallos.extend(elecciones_sin_error(relativa, f.read()))
    for relativa in archivos(raiz, solo_linux):
        for h in revisar_texto(relativa, como_lo_ve_macos(os.path.join(raiz, relativa)), tabla):
            usados.setdefault(relativa, set()).add(h.nombre)
            if h.nombre not in conocidos.get(relativa, set()):
                fallos.append(str(h))
    for entrada in solo_linux:
        if not os.path.exists(os.path.join(raiz, entrada)):
            fallos.append(f"{entrada}: está en SOLO_LINUX pero no existe; sacalo de la lista")
    for relativa, nombres in sorted(conocidos.items()):
        for nombre in sorted(nombres - usados.get(relativa, set())):
            fallos.append(f"{relativa}: ya no usa {nombre}; sacalo de CONOCIDOS")
    return fallos


def main(argv=None):
    p = argparse.ArgumentParser(description="Llamadas y nombres solo de Linux donde compila la versión de macOS.")
    p.add_argument("--raiz", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."),
                   help="la raíz del árbol (por omisión, la de este repositorio)")
    p.add_argument("--tabla", action="store_true", help="muestra la tabla de nombres con su equivalente en macOS")
    p.add_argument("--textos", nargs=argparse.REMAINDER, metavar="PROGRAMA",
                   help="corre PROGRAMA (y sus argumentos), que escribe los textos de macOS uno por línea, y los revisa")
    a = p.parse_args(argv)
    if a.textos:
        r = subprocess.run(a.textos, capture_output=True, text=True)
        if r.returncode != 0 or not r.stdout.strip():
            print(f"{a.textos[0]} no dio los textos (estado {r.returncode}): {r.stderr.strip()}", file=sys.stderr)
            return 1
        lineas = r.stdout.splitlines()
        plataforma = a.textos[-1]
        if plataforma not in PALABRAS:
            print(f"¿textos de qué plataforma? {plataforma} (una de {', '.join(PALABRAS)})", file=sys.stderr)
            return 2
        fallos = revisar_textos(lineas, plataforma)
        for f in fallos:
            print(f)
        if fallos:
            print(f"\n{len(fallos)} texto(s) de {plataforma} con palabras de otro sistema.", file=sys.stderr)
            return 1
        print(f"portabilidad: {len(lineas)} textos de {plataforma} sin palabras de otro sistema")
        return 0
    if a.tabla:
        for f in TABLA:
            print(f"{f.nombre:<20} {f.forma:<9} {f.macos}")
        return 0
    fallos = revisar(os.path.normpath(a.raiz))
    for f in fallos:
        print(f)
    if fallos:
        print(f"\n{len(fallos)} problema(s) de portabilidad: la versión de macOS no compilaría o no funcionaría así.",
              file=sys.stderr)
        return 1
    abiertos = sum(len(v) for v in CONOCIDOS.values())
    print(f"portabilidad: bien ({abiertos} conocido(s) todavía abierto(s) en {', '.join(sorted(CONOCIDOS)) or 'ninguno'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
