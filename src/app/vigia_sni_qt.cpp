#include "vigia_sni_qt.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusVariant>
#include <QCoreApplication>
#include <QString>
#include <QStringList>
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
  // A watcher that appears may have its host already, or get it a moment later: the signal says
  // so, but a watcher that has only just started may not answer yet, or register its own host
  // without a signal. So it is asked again, a few times, until it has one.
  reintento_.setInterval(200);
  QObject::connect(&reintento_, &QTimer::timeout, this, [this] {
    if (hostPresente()) {
      reintento_.stop();
      alCambiar_(true);
    } else if (++reintentos_ >= 25) {
      reintento_.stop();
    }
  });
  QObject::connect(&vigia_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    if (hostPresente()) {
      alCambiar_(true);
      return;
    }
    reintentos_ = 0;
    reintento_.start();
  });
  QObject::connect(&vigia_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    reintento_.stop();
    alCambiar_(false);
  });
  // From whoever sends it: a watcher that has only just taken its name may signal its host before
  // Qt has learnt which connection now owns that name.
  bus.connect(QString(), ruta, servicio, QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistrado()));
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

bool VigiaSni::itemPropio() const {
  if (!conBus_) return false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  QDBusMessage pregunta = QDBusMessage::createMethodCall(servicio, ruta, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("Get"));
  pregunta << servicio << QStringLiteral("RegisteredStatusNotifierItems");
  const QDBusReply<QDBusVariant> respuesta = bus.call(pregunta, QDBus::Block, 2000);
  if (!respuesta.isValid()) return false;
  // Each item as its bus name, or its bus name and object path: whose process is it?
  const QStringList items = respuesta.value().variant().toStringList();
  for (const QString& item : items) {
    const QDBusReply<uint> pid = bus.interface()->servicePid(item.section(QLatin1Char('/'), 0, 0));
    if (pid.isValid() && pid.value() == static_cast<uint>(QCoreApplication::applicationPid())) return true;
  }
  return false;
}

void VigiaSni::hostRegistrado() {
  reintento_.stop();
  alCambiar_(true);
}

}  // namespace rq
