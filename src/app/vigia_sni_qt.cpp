#include "vigia_sni_qt.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QString>
#include <utility>

namespace rq {
namespace {

const QString servicio = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString ruta = QStringLiteral("/StatusNotifierWatcher");

}  // namespace

VigiaSni::VigiaSni(std::function<void(bool)> alCambiar) : alCambiar_(std::move(alCambiar)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  conBus_ = bus.isConnected();
  if (!conBus_) return;
  vigia_.setConnection(bus);
  vigia_.setWatchMode(QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
  vigia_.addWatchedService(servicio);
  // A watcher that appears may have its host already, or get it a moment later (the signal).
  QObject::connect(&vigia_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    if (hostPresente()) alCambiar_(true);
  });
  QObject::connect(&vigia_, &QDBusServiceWatcher::serviceUnregistered, this, [this] { alCambiar_(false); });
  bus.connect(servicio, ruta, servicio, QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistrado()));
}

bool VigiaSni::hostPresente() const {
  if (!conBus_) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.interface()->isServiceRegistered(servicio)) return false;
  QDBusMessage pregunta = QDBusMessage::createMethodCall(servicio, ruta, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("Get"));
  pregunta << servicio << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusReply<QDBusVariant> respuesta = bus.call(pregunta, QDBus::Block, 2000);
  return respuesta.isValid() && respuesta.value().variant().toBool();
}

void VigiaSni::hostRegistrado() { alCambiar_(true); }

}  // namespace rq
