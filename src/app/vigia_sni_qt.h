// Follows the StatusNotifierItem host on the session bus: the watcher's name
// (org.kde.StatusNotifierWatcher) coming and going, and a host registering with it. A tray host
// that starts late or restarts (a panel crash, an extension reloaded) shows here at once, without
// polling (but for a few looks in the moment between a watcher's arrival and its host's). Main
// thread only.
#pragma once

#include <QDBusServiceWatcher>
#include <QObject>
#include <QTimer>
#include <functional>

namespace rq {

class VigiaSni final : public QObject {
  Q_OBJECT

 public:
  // `alCambiar` is called with true each time a host is (again) there, false when it goes. Without
  // a session bus it never calls; conBus() says so.
  explicit VigiaSni(std::function<void(bool)> alCambiar);

  bool conBus() const { return conBus_; }
  // Asks the bus now (one synchronous call): a watcher with a host registered with it.
  bool hostPresente() const;
  // Whether the watcher lists an item of this process (a few synchronous calls).
  bool itemPropio() const;

 private slots:
  void hostRegistrado();

 private:
  std::function<void(bool)> alCambiar_;
  bool conBus_ = false;
  QDBusServiceWatcher vigia_;
  QTimer reintento_;  // runs only between a watcher's arrival and its host's, 5 s at most
  int reintentos_ = 0;
};

}  // namespace rq
