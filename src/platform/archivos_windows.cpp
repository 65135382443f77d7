// Files on Windows: Win32's wide-character file functions, so any path the user's folders have
// works (their narrow forms are the ANSI code page, not UTF-8). An error's code is Windows' own
// (GetLastError).
#if !defined(_WIN32)
#error "archivos_windows.cpp is the Windows backend"
#endif

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <random>
#include <utility>

#include "archivos_comun.h"
#include "platform/archivos.h"
#include "platform/error.h"
#include "platform/texto.h"
#include "platform/windows.h"

namespace rq::archivos {
namespace {

[[noreturn]] void fallar(const char* que, const Ruta& ruta, DWORD codigo) {
  throw Error("archivo", static_cast<int>(codigo),
              std::string(que) + " " + textoUtf8(ruta) + ": " + windows::textoDeError(codigo));
}

// A handle closed when it goes out of scope.
class Manija {
 public:
  explicit Manija(HANDLE h) : h_(h) {}
  ~Manija() { cerrar(); }
  Manija(Manija&& otra) noexcept : h_(std::exchange(otra.h_, INVALID_HANDLE_VALUE)) {}
  Manija& operator=(Manija&& otra) noexcept {
    if (this != &otra) {
      cerrar();
      h_ = std::exchange(otra.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  bool valida() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // 0, or the error of the close.
  DWORD cerrar() {
    if (h_ == INVALID_HANDLE_VALUE) return 0;
    const DWORD codigo = ::CloseHandle(h_) ? 0 : ::GetLastError();
    h_ = INVALID_HANDLE_VALUE;
    return codigo;
  }

 private:
  HANDLE h_;
};

// Others may read, write, rename or remove the file while it is open, as on POSIX: an atomic
// write's rename over a log that is being read must not fail.
constexpr DWORD kCompartido = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes all of `contenido`; 0 or the error.
DWORD escribirTodo(HANDLE h, std::string_view contenido) {
  while (!contenido.empty()) {
    const DWORD parte = static_cast<DWORD>(std::min<std::size_t>(contenido.size(), 1u << 30));
    DWORD escrito = 0;
    if (!::WriteFile(h, contenido.data(), parte, &escrito, nullptr)) return ::GetLastError();
    contenido.remove_prefix(escrito);
  }
  return 0;
}

// The regular file at `ruta`, opened for reading, and its size; an invalid handle for anything
// else (a folder cannot be opened this way; a device or a pipe is not a disk file).
Manija abrirRegular(const Ruta& ruta, std::uint64_t& largo) {
  Manija h(::CreateFileW(ruta.c_str(), GENERIC_READ, kCompartido, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valida()) return h;
  LARGE_INTEGER tamano{};
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileSizeEx(h.get(), &tamano)) {
    h.cerrar();
    return h;
  }
  largo = static_cast<std::uint64_t>(tamano.QuadPart);
  return h;
}

// Reads up to `largo` bytes at `desde`; nothing on a failure.
std::optional<std::string> leerDesde(HANDLE h, std::uint64_t desde, std::size_t largo) {
  LARGE_INTEGER posicion{};
  posicion.QuadPart = static_cast<LONGLONG>(desde);
  if (!::SetFilePointerEx(h, posicion, nullptr, FILE_BEGIN)) return std::nullopt;
  std::string bytes(largo, '\0');
  std::size_t leidos = 0;
  while (leidos < largo) {
    const DWORD parte = static_cast<DWORD>(std::min<std::size_t>(largo - leidos, 1u << 20));
    DWORD n = 0;
    if (!::ReadFile(h, bytes.data() + leidos, parte, &n, nullptr)) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    leidos += n;
  }
  bytes.resize(leidos);
  return bytes;
}

}  // namespace

Ruta carpetaPersonal() {
  wchar_t* carpeta = nullptr;
  Ruta ruta;
  if (::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &carpeta) == S_OK) ruta = Ruta(carpeta);
  ::CoTaskMemFree(carpeta);
  if (ruta.empty()) {
    if (const wchar_t* perfil = ::_wgetenv(L"USERPROFILE"); perfil != nullptr && *perfil != L'\0') ruta = Ruta(perfil);
  }
  return ruta.empty() ? Ruta(L"C:\\") : ruta;
}

bool existe(const Ruta& ruta) { return ::GetFileAttributesW(ruta.c_str()) != INVALID_FILE_ATTRIBUTES; }

void crearCarpetas(const Ruta& ruta) {
  std::error_code error;
  std::filesystem::create_directories(ruta, error);
  const DWORD atributos = ::GetFileAttributesW(ruta.c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES || !(atributos & FILE_ATTRIBUTE_DIRECTORY)) {
    fallar("no se pudo crear la carpeta", ruta, atributos == INVALID_FILE_ATTRIBUTES ? ::GetLastError()
                                                                                     : DWORD{ERROR_DIRECTORY});
  }
}

void eliminar(const Ruta& ruta) {
  if (!::DeleteFileW(ruta.c_str())) fallar("no se pudo borrar", ruta, ::GetLastError());
}

bool otraCosaQueUnArchivo(const Ruta& ruta) {
  const DWORD atributos = ::GetFileAttributesW(ruta.c_str());
  if (atributos == INVALID_FILE_ATTRIBUTES) return false;
  if (atributos & FILE_ATTRIBUTE_DIRECTORY) return true;
  std::uint64_t largo = 0;
  return !abrirRegular(ruta, largo).valida();
}

std::optional<std::string> leerUtf8(const Ruta& ruta) {
  std::uint64_t largo = 0;
  Manija h = abrirRegular(ruta, largo);
  if (!h.valida()) return std::nullopt;
  std::optional<std::string> texto = leerDesde(h.get(), 0, static_cast<std::size_t>(largo));
  if (!texto || !utf8Valido(*texto)) return std::nullopt;
  return texto;
}

std::optional<Final> leerFinal(const Ruta& ruta, std::size_t maximo) {
  std::uint64_t largo = 0;
  Manija h = abrirRegular(ruta, largo);
  if (!h.valida()) return std::nullopt;
  const std::uint64_t desde = largo > maximo ? largo - maximo : 0;
  std::optional<std::string> bytes = leerDesde(h.get(), desde, static_cast<std::size_t>(largo - desde));
  if (!bytes) return std::nullopt;
  return Final{std::move(*bytes), desde == 0};
}

void escribirAtomico(const Ruta& ruta, std::string_view contenido) {
  comun::limpiarAbandonados(ruta);
  // A unique temporary name in the same folder, so the rename stays within one volume. A name
  // already taken is drawn again.
  thread_local std::mt19937_64 azar{std::random_device{}()};
  Ruta temporal;
  Manija h(INVALID_HANDLE_VALUE);
  for (int i = 0; i < 8 && !h.valida(); ++i) {
    temporal = ruta.parent_path() / rutaUtf8(comun::prefijoTemporal(ruta) + std::to_string(azar()) + ".tmp");
    h = Manija(::CreateFileW(temporal.c_str(), GENERIC_WRITE, kCompartido, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valida() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.valida()) fallar("no se pudo crear", temporal, ::GetLastError());
  DWORD codigo = escribirTodo(h.get(), contenido);
  if (codigo == 0 && !::FlushFileBuffers(h.get())) codigo = ::GetLastError();
  const DWORD cerrado = h.cerrar();
  if (codigo != 0 || cerrado != 0) {
    ::DeleteFileW(temporal.c_str());
    fallar("no se pudo guardar", temporal, codigo != 0 ? codigo : cerrado);
  }
  if (!::MoveFileExW(temporal.c_str(), ruta.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD numero = ::GetLastError();
    ::DeleteFileW(temporal.c_str());
    fallar("no se pudo reemplazar", ruta, numero);
  }
}

void escribirPlano(const Ruta& ruta, std::string_view contenido) {
  Manija h(::CreateFileW(ruta.c_str(), GENERIC_WRITE, kCompartido, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valida()) fallar("no se pudo abrir", ruta, ::GetLastError());
  if (const DWORD codigo = escribirTodo(h.get(), contenido); codigo != 0) fallar("no se pudo escribir", ruta, codigo);
  if (const DWORD codigo = h.cerrar(); codigo != 0) fallar("no se pudo cerrar", ruta, codigo);
}

}  // namespace rq::archivos
