#include "sesion_qt.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <utility>
#include <vector>

namespace rq {
namespace {

const QString kServicio = QStringLiteral("org.freedesktop.login1");
const QString kSesion = QStringLiteral("org.freedesktop.login1.Session");
const QString kPropiedades = QStringLiteral("org.freedesktop.DBus.Properties");
// A bus that does not answer must not hold the start up for long.
constexpr int kEsperaMs = 2000;

std::optional<QVariant> llamar(const QString& ruta, const QString& interfaz, const QString& metodo,
                               const QVariantList& argumentos) {
  QDBusMessage pedido = QDBusMessage::createMethodCall(kServicio, ruta, interfaz, metodo);
  pedido.setArguments(argumentos);
  const QDBusMessage respuesta = QDBusConnection::systemBus().call(pedido, QDBus::Block, kEsperaMs);
  if (respuesta.type() != QDBusMessage::ReplyMessage || respuesta.arguments().isEmpty()) return std::nullopt;
  return respuesta.arguments().first();
}

std::optional<QVariant> propiedad(const QString& ruta, const QString& interfaz, const QString& nombre) {
  const auto valor = llamar(ruta, kPropiedades, QStringLiteral("Get"), {interfaz, nombre});
  if (!valor) return std::nullopt;
  return valor->value<QDBusVariant>().variant();
}

// The object path of a "(so)" pair (logind's seat, user display session), or nothing; with the
// first member in `nombre`.
std::optional<QString> rutaDePar(const QVariant& valor, QString* nombre = nullptr) {
  if (!valor.canConvert<QDBusArgument>()) return std::nullopt;
  const QDBusArgument argumento = valor.value<QDBusArgument>();
  QString primero;
  QDBusObjectPath ruta;
  argumento.beginStructure();
  argumento >> primero >> ruta;
  argumento.endStructure();
  if (nombre != nullptr) *nombre = primero;
  return ruta.path();
}

// This agent's session: the one XDG_SESSION_ID names, else the user's display session (an
// autostart entry may run outside any session's processes).
std::optional<QString> rutaSesion(const std::optional<std::string>& idSesion) {
  const QString manager = QStringLiteral("/org/freedesktop/login1");
  const QString interfazManager = QStringLiteral("org.freedesktop.login1.Manager");
  if (idSesion && !idSesion->empty()) {
    if (const auto ruta = llamar(manager, interfazManager, QStringLiteral("GetSession"),
                                 {QString::fromStdString(*idSesion)})) {
      return ruta->value<QDBusObjectPath>().path();
    }
  }
  const auto usuario = llamar(manager, interfazManager, QStringLiteral("GetUser"),
                              {QVariant::fromValue(static_cast<uint>(::geteuid()))});
  if (!usuario) return std::nullopt;
  const auto pantalla = propiedad(usuario->value<QDBusObjectPath>().path(), QStringLiteral("org.freedesktop.login1.User"),
                                  QStringLiteral("Display"));
  if (!pantalla) return std::nullopt;
  const auto ruta = rutaDePar(*pantalla);
  if (!ruta || *ruta == QStringLiteral("/")) return std::nullopt;
  return ruta;
}

}  // namespace

std::optional<bool> seguirSesionLogind(const std::optional<std::string>& idSesion,
                                       std::function<void(bool)> alCambiar, QObject* padre) {
  if (!QDBusConnection::systemBus().isConnected()) return std::nullopt;
  const std::optional<QString> ruta = rutaSesion(idSesion);
  if (!ruta) return std::nullopt;
  // Only a session on a seat is at a screen; a remote one (ssh) keeps to itself.
  QString asiento;
  const auto par = propiedad(*ruta, kSesion, QStringLiteral("Seat"));
  if (!par || !rutaDePar(*par, &asiento) || asiento.isEmpty()) return std::nullopt;
  const auto activa = propiedad(*ruta, kSesion, QStringLiteral("Active"));
  if (!activa || !activa->canConvert<bool>()) return std::nullopt;
  return (new SesionLogind(*ruta, asiento, std::move(alCambiar), padre))->activa();
}

SesionLogind::SesionLogind(QString ruta, QString asiento, std::function<void(bool)> alCambiar, QObject* padre)
    : QObject(padre), ruta_(std::move(ruta)), asiento_(std::move(asiento)), activa_(false), alCambiar_(std::move(alCambiar)) {
  activa_ = delUsuarioActiva();
  // Every session's changes: another session of this user may be the one that becomes active.
  QDBusConnection::systemBus().connect(kServicio, QString(), kPropiedades, QStringLiteral("PropertiesChanged"), this,
                                       SLOT(cambiaron(QString, QVariantMap, QStringList)));
  QDBusConnection::systemBus().connect(kServicio, QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("SessionRemoved"),
                                       this, SLOT(quitada(QString, QDBusObjectPath)));
}

// A session's object is gone: whatever it said last, it is at no screen now.
void SesionLogind::quitada(const QString&, const QDBusObjectPath&) { revisar(); }

void SesionLogind::cambiaron(const QString& interfaz, const QVariantMap& cambiadas, const QStringList& invalidadas) {
  if (interfaz != kSesion) return;
  if (!cambiadas.contains(QStringLiteral("Active")) && !invalidadas.contains(QStringLiteral("Active"))) return;
  revisar();
}

void SesionLogind::revisar() {
  const bool activa = delUsuarioActiva();
  if (activa == activa_) return;
  activa_ = activa;
  alCambiar_(activa_);
}

std::optional<std::vector<QString>> SesionLogind::sesionesEnElAsiento(unsigned uid) const {
  const auto lista = llamar(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"),
                            QStringLiteral("ListSessions"), {});
  if (!lista || !lista->canConvert<QDBusArgument>()) return std::nullopt;
  // a(susso): id, uid, user name, seat id, object path.
  const QDBusArgument argumento = lista->value<QDBusArgument>();
  std::vector<QString> sesiones;
  argumento.beginArray();
  while (!argumento.atEnd()) {
    QString id;
    uint usuario = 0;
    QString nombre;
    QString asiento;
    QDBusObjectPath ruta;
    argumento.beginStructure();
    argumento >> id >> usuario >> nombre >> asiento >> ruta;
    argumento.endStructure();
    if (usuario == uid && asiento == asiento_) sesiones.push_back(ruta.path());
  }
  argumento.endArray();
  return sesiones;
}

std::optional<bool> SesionLogind::usuarioDelAsiento(unsigned uid) const {
  const auto sesiones = sesionesEnElAsiento(uid);
  if (!sesiones) return std::nullopt;
  return !sesiones->empty();
}

bool SesionLogind::delUsuarioActiva() const {
  const auto sesiones = sesionesEnElAsiento(::geteuid());
  if (!sesiones) {
    // Without the list, this session's own state.
    const auto propia = propiedad(ruta_, kSesion, QStringLiteral("Active"));
    return propia && propia->toBool();
  }
  for (const QString& ruta : *sesiones) {
    const auto activa = propiedad(ruta, kSesion, QStringLiteral("Active"));
    if (activa && activa->toBool()) return true;
  }
  return false;
}

}  // namespace rq
