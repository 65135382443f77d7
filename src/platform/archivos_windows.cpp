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

namespace {

std::optional<Ruta> conocida(REFKNOWNFOLDERID carpeta) {
  wchar_t* ruta = nullptr;
  std::optional<Ruta> hallada;
  if (::SHGetKnownFolderPath(carpeta, KF_FLAG_DEFAULT, nullptr, &ruta) == S_OK && ruta != nullptr && *ruta != L'\0') {
    hallada = Ruta(ruta);
  }
  ::CoTaskMemFree(ruta);
  return hallada;
}

}  // namespace

std::optional<Ruta> carpetaDatosLocales() { return conocida(FOLDERID_LocalAppData); }
std::optional<Ruta> carpetaProgramas() { return conocida(FOLDERID_ProgramFiles); }

Ruta carpetaPersonal() {
  Ruta ruta = conocida(FOLDERID_Profile).value_or(Ruta());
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

// --- Folders held open, and the log's file ------------------------------------------------------
// A folder is held by a handle that lets others read and write in it but not delete or rename
// it, so what is made through its path stays in that folder while it is held.

namespace {

HANDLE manijaDe(int fd) { return ::LongToHandle(fd); }
int fdDe(HANDLE h) { return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(::HandleToLong(h)); }

Ruta enCarpeta(const CarpetaAbierta& carpeta, const std::string& nombre) { return carpeta.ruta() / rutaUtf8(nombre); }

std::optional<ArchivoAnexable::Ficha> fichaDeManija(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION datos{};
  if (!::GetFileInformationByHandle(h, &datos) || (datos.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      ::GetFileType(h) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  return ArchivoAnexable::Ficha{datos.dwVolumeSerialNumber,
                                (std::uint64_t{datos.nFileIndexHigh} << 32) | datos.nFileIndexLow,
                                (std::uint64_t{datos.nFileSizeHigh} << 32) | datos.nFileSizeLow};
}

}  // namespace

CarpetaAbierta::~CarpetaAbierta() {
  if (fd_ >= 0) ::CloseHandle(manijaDe(fd_));
}

CarpetaAbierta& CarpetaAbierta::operator=(CarpetaAbierta&& otra) noexcept {
  if (this != &otra) {
    if (fd_ >= 0) ::CloseHandle(manijaDe(fd_));
    fd_ = std::exchange(otra.fd_, -1);
    ruta_ = std::move(otra.ruta_);
  }
  return *this;
}

CarpetaPrivada abrirCarpetaPrivada(const Ruta& ruta, bool crear) {
  CarpetaPrivada resultado;
  if (crear) {
    std::error_code error;
    std::filesystem::create_directories(ruta, error);
  }
  // Not through a junction or a link: one could send what is written here anywhere.
  const HANDLE h = ::CreateFileW(ruta.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD codigo = ::GetLastError();
    resultado.numero = static_cast<int>(codigo);
    resultado.motivo = windows::textoDeError(codigo);
    return resultado;
  }
  BY_HANDLE_FILE_INFORMATION datos{};
  const bool leida = ::GetFileInformationByHandle(h, &datos);
  const char* motivo = nullptr;
  if (!leida || !(datos.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    motivo = "no es una carpeta";
  } else if (datos.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    motivo = "es un enlace";
  }
  if (motivo != nullptr) {
    ::CloseHandle(h);
    resultado.numero = ERROR_ACCESS_DENIED;
    resultado.motivo = motivo;
    resultado.expuesta = true;
    return resultado;
  }
  // Who may write in it is the folder's access list, which a folder under the user's profile
  // (%LOCALAPPDATA%) inherits: this user, the system and the administrators.
  resultado.carpeta = CarpetaAbierta(fdDe(h), ruta);
  return resultado;
}

void escribirAtomico(const CarpetaAbierta& carpeta, const std::string& nombre, std::string_view contenido) {
  escribirAtomico(enCarpeta(carpeta, nombre), contenido);
}

std::optional<Final> leerFinal(int fd, std::size_t maximo) {
  const HANDLE h = manijaDe(fd);
  LARGE_INTEGER tamano{};
  if (fd < 0 || !::GetFileSizeEx(h, &tamano)) return std::nullopt;
  const auto largo = static_cast<std::uint64_t>(tamano.QuadPart);
  const std::uint64_t desde = largo > maximo ? largo - maximo : 0;
  std::optional<std::string> bytes = leerDesde(h, desde, static_cast<std::size_t>(largo - desde));
  if (!bytes) return std::nullopt;
  return Final{std::move(*bytes), desde == 0};
}

ArchivoAnexable ArchivoAnexable::abrir(const CarpetaAbierta& carpeta, const std::string& nombre, bool& sinCarpeta) {
  sinCarpeta = false;
  if (otraCosaEn(carpeta, nombre)) return {};
  const HANDLE h = ::CreateFileW(enCarpeta(carpeta, nombre).c_str(), GENERIC_READ | GENERIC_WRITE, kCompartido,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    sinCarpeta = ::GetLastError() == ERROR_PATH_NOT_FOUND;
    return {};
  }
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return {};
  }
  return ArchivoAnexable(fdDe(h));
}

ArchivoAnexable::~ArchivoAnexable() {
  if (fd_ >= 0) ::CloseHandle(manijaDe(fd_));
}

std::optional<ArchivoAnexable::Ficha> ArchivoAnexable::ficha() const {
  if (fd_ < 0) return std::nullopt;
  return fichaDeManija(manijaDe(fd_));
}

std::optional<Final> ArchivoAnexable::final(std::size_t maximo) const { return leerFinal(fd_, maximo); }

bool ArchivoAnexable::anadir(std::uint64_t largo, const std::string& linea) {
  const HANDLE h = manijaDe(fd_);
  LARGE_INTEGER fin{};
  if (!::SetFilePointerEx(h, fin, nullptr, FILE_END)) return false;
  DWORD escrito = 0;
  const bool bien = ::WriteFile(h, linea.data(), static_cast<DWORD>(linea.size()), &escrito, nullptr) &&
                    escrito == linea.size();
  if (bien) return true;
  if (escrito > 0) {
    LARGE_INTEGER atras{};
    atras.QuadPart = static_cast<LONGLONG>(largo);
    if (::SetFilePointerEx(h, atras, nullptr, FILE_BEGIN)) ::SetEndOfFile(h);
  }
  return false;
}

std::optional<ArchivoAnexable::Ficha> fichaEn(const CarpetaAbierta& carpeta, const std::string& nombre) {
  const HANDLE h = ::CreateFileW(enCarpeta(carpeta, nombre).c_str(), FILE_READ_ATTRIBUTES, kCompartido, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<ArchivoAnexable::Ficha> ficha = fichaDeManija(h);
  ::CloseHandle(h);
  return ficha;
}

bool otraCosaEn(const CarpetaAbierta& carpeta, const std::string& nombre) {
  const DWORD atributos = ::GetFileAttributesW(enCarpeta(carpeta, nombre).c_str());
  return atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace rq::archivos
