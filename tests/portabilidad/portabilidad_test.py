#!/usr/bin/env python3
"""The portability check on small trees of its own: what the macOS build sees fails the check,
what it does not see (a Linux branch, a comment, a Linux-only file) passes, and the lists of
Linux-only files and known findings cannot outlive their reason."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "portabilidad"))
import portabilidad  # noqa: E402


def arbol(archivos):
    """A temporary tree with these files (relative path -> text)."""
    raiz = tempfile.TemporaryDirectory()
    for relativa, texto in archivos.items():
        ruta = os.path.join(raiz.name, relativa)
        os.makedirs(os.path.dirname(ruta), exist_ok=True)
        with open(ruta, "w") as f:
            f.write(textwrap.dedent(texto))
    return raiz


def linea_y_nombre(fallo):
    """'src/x.cpp:3: accept4; en macOS: …' -> '3: accept4'."""
    archivo, linea, resto = fallo.split(":", 2)
    return f"{linea}: {resto.split(';')[0].split(' (')[0].strip()}"


def revisar(archivos, solo_linux=None, conocidos=None):
    with arbol(archivos) as raiz:
        return portabilidad.revisar(raiz, solo_linux or {}, conocidos or {})


class Casos(unittest.TestCase):
    def test_lo_que_ve_macos_falla_y_lo_que_no_ve_pasa(self):
        # (name, file text, the findings expected as "line: name")
        casos = [
            ("accept4 fuera de una rama de Linux", """\
                #include <sys/socket.h>
                int f(int s) {
                  return accept4(s, nullptr, nullptr, 0);
                }
                """, ["3: accept4"]),
            ("dentro de __linux__", """\
                #ifdef __linux__
                int f(int s) { return accept4(s, nullptr, nullptr, SOCK_CLOEXEC); }
                #endif
                """, []),
            ("la rama de Linux detrás de la de __APPLE__", """\
                #if defined(__APPLE__)
                int f(int s) { return accept(s, nullptr, nullptr); }
                #elif defined(__linux__)
                int f(int s) { return accept4(s, nullptr, nullptr, 0); }
                #else
                #error "sin sistema"
                #endif
                """, []),
            ("una condición que también vale en macOS", """\
                #if defined(__linux__) || defined(__APPLE__)
                int f(int s) { return accept4(s, nullptr, nullptr, 0); }
                #endif
                """, ["2: accept4"]),
            ("una rama guardada por la macro de Linux", """\
                #ifdef O_TMPFILE
                int g() { return open(".", O_TMPFILE); }
                #endif
                """, []),
            ("en comentarios y cadenas no cuenta, /proc/ en una cadena sí", """\
                // accept4 and /proc/self/exe, in a comment
                /* epoll_wait(
                   sigtimedwait */
                const char* a = "accept4 ucred";
                const char* b = R"x(pipe2 ")" prctl)x";
                const char* c = "/proc/self/exe";
                """, ["6: /proc/"]),
            ("familias y nombres exactos", """\
                struct xucred x;
                int e = epoll_create1(0);
                ucred u;
                int t = timerfd_create(0, 0);
                """, ["2: epoll", "3: ucred", "4: timerfd"]),
            ("separadores de dígitos y literales de carácter no confunden la lectura", """\
                int n = 1'000'000;
                char c = '"';
                char d = u8'x';
                int r = pipe2(p, 0);
                """, ["4: pipe2"]),
            ("cabeceras del kernel de Linux", """\
                #include <linux/netlink.h>
                #include <linux/sock_diag.h>
                """, ["1: linux/", "2: linux/", "2: sock_diag"]),
        ]
        for nombre, texto, esperados in casos:
            with self.subTest(nombre):
                fallos = revisar({"src/x.cpp": texto})
                self.assertEqual(sorted(linea_y_nombre(f) for f in fallos), sorted(esperados), "\n".join(fallos))
                for f in fallos:
                    self.assertTrue(f.startswith("src/x.cpp:"), f)
                    self.assertIn("; en macOS: ", f)

    def test_solo_se_leen_src_y_tools_y_los_archivos_de_codigo(self):
        usa = "int f(int s) { return accept4(s, 0, 0, 0); }\n"
        fallos = revisar({"src/a.h": usa, "tools/b/c.mm": usa, "src/d.h.in": usa,
                          "tests/e.cpp": usa, "src/notas.md": usa, "bench/f.cpp": usa})
        self.assertEqual(sorted(f.split(":")[0] for f in fallos), ["src/a.h", "src/d.h.in", "tools/b/c.mm"])

    def test_un_archivo_o_carpeta_solo_de_linux_no_se_lee_y_debe_existir(self):
        usa = "int f(int s) { return accept4(s, 0, 0, 0); }\n"
        solo = {"src/p_linux.cpp": "backend", "tools/emu/": "umockdev"}
        self.assertEqual(revisar({"src/p_linux.cpp": usa, "tools/emu/x.cpp": usa}, solo), [])
        fallos = revisar({"src/p_linux.cpp": usa}, solo)
        self.assertEqual(len(fallos), 1)
        self.assertIn("tools/emu/: está en SOLO_LINUX pero no existe", fallos[0])

    def test_los_conocidos_abiertos_pasan_pero_nada_nuevo_y_se_borran_al_arreglarse(self):
        conocidos = {"src/app/llamada.cpp": {"accept4"}}
        usa = "int f(int s) { return accept4(s, 0, 0, 0); }\n"
        self.assertEqual(revisar({"src/app/llamada.cpp": usa}, conocidos=conocidos), [])
        # A new name in the same file, and the same name in another file, fail.
        fallos = revisar({"src/app/llamada.cpp": usa + "int g() { return pipe2(p, 0); }\n", "src/otro.cpp": usa},
                         conocidos=conocidos)
        self.assertEqual(sorted(f.split(";")[0] for f in fallos),
                         ["src/app/llamada.cpp:2: pipe2", "src/otro.cpp:1: accept4"])
        # Mended: the entry must go.
        fallos = revisar({"src/app/llamada.cpp": "int f(int s) { return accept(s, 0, 0); }\n"}, conocidos=conocidos)
        self.assertEqual(fallos, ["src/app/llamada.cpp: ya no usa accept4; sacalo de CONOCIDOS"])

    def test_una_eleccion_de_plataforma_cuyo_else_no_para_falla(self):
        # (name, file text, the #else lines expected to fail)
        casos = [
            ("el #else que adivina macOS", """\
                #if defined(__linux__)
                int reloj = CLOCK_BOOTTIME;
                #else
                int reloj = CLOCK_MONOTONIC;
                #endif
                """, [3]),
            ("#ifndef, y el #else que adivina Linux", """\
                #ifndef __APPLE__
                int a;
                #else
                int b;
                #endif
                """, [3]),
            ("cada sistema nombrado y #else #error", """\
                #if defined(__linux__)
                int a;
                #elif defined(__APPLE__)
                int b;
                #elif defined(_WIN32)
                int c;
                #else
                #error "sin sistema"
                #endif
                """, []),
            ("un #if anidado en el #else no cuenta como su #error", """\
                #if defined(__linux__)
                int a;
                #else
                #if FOO
                #error "solo con FOO"
                #endif
                #endif
                """, [3]),
            ("Q_OS_ en un #elif; con una condición del build el #else es su falta; sin #else", """\
                #if defined(Q_OS_LINUX)
                int a;
                #elif defined(Q_OS_MACOS)
                int b;
                #else
                int c;
                #endif
                #if defined(_WIN32)
                int w;
                #elif RQ_CON_GUI
                int q;
                #else
                int h;
                #endif
                #if defined(__linux__)
                int d;
                #endif
                #if RQ_CON_XCB
                int e;
                #else
                int f;
                #endif
                // #if defined(__APPLE__) #else, in a comment
                """, [5]),
        ]
        for nombre, texto, esperadas in casos:
            with self.subTest(nombre):
                fallos = revisar({"src/x.cpp": texto})
                self.assertEqual([int(f.split(":")[1]) for f in fallos], esperadas, "\n".join(fallos))
        # Files the macOS build never compiles are read for this too.
        adivina = "#ifdef __linux__\nint a;\n#else\nint b;\n#endif\n"
        self.assertEqual(len(revisar({"src/p_linux.cpp": adivina}, {"src/p_linux.cpp": "backend"})), 1)

    def test_los_textos_de_macos_no_nombran_actos_de_linux(self):
        textos = [
            "Sin permiso para usar el medidor: instalá el paquete o la regla de udev",
            "Instalá el paquete rivivu-quibel y abrila desde el menú de\taplicaciones.",
            "Buscá la gota en la Bandeja del Sistema, o usá apt.",
            # Not the words themselves: a longer word that holds one, or a macOS act.
            "Empaquetada, adaptada: arrastrá la app a la carpeta Aplicaciones.",
            "Vas a ver una gota arriba a la derecha de la pantalla, junto al reloj.",
        ]
        fallos = portabilidad.revisar_textos(textos)
        vistos = [(f.split(":")[0], f.split("«")[1].split("»")[0].lower()) for f in fallos]
        self.assertEqual(vistos, [("texto 1", "udev"), ("texto 1", "paquete"), ("texto 2", "paquete"),
                                  ("texto 2", "menú de\taplicaciones"), ("texto 3", "apt"),
                                  ("texto 3", "bandeja del sistema")])
        for f in fallos:
            self.assertIn("; en macos: ", f)
        # Windows' texts have their tray, and neither Linux's acts nor a Mac's.
        self.assertEqual(portabilidad.revisar_textos(["Buscá la gota en la bandeja del sistema."], "windows"), [])
        fallos = portabilidad.revisar_textos(["Arrastrala a la carpeta Aplicaciones.", "Instalá el paquete."],
                                             "windows")
        self.assertEqual([f.split(":")[0] for f in fallos], ["texto 1", "texto 2"])

    def test_cada_fila_dice_su_equivalente_en_macos(self):
        nombres = [f.nombre for f in portabilidad.TABLA]
        for pedido in ["accept4", "SOCK_CLOEXEC", "SOCK_NONBLOCK", "MSG_NOSIGNAL", "SO_PEERCRED", "ucred",
                       "sigtimedwait", "O_TMPFILE", "/proc/", "epoll", "inotify", "eventfd", "timerfd", "pipe2",
                       "prctl", "AT_EMPTY_PATH", "sock_diag", "NETLINK_SOCK_DIAG"]:
            self.assertIn(pedido, nombres)
        for f in portabilidad.TABLA:
            self.assertTrue(f.macos, f.nombre)


if __name__ == "__main__":
    unittest.main()
