// This agent's login session as logind tells it, over the system bus (QtDBus): which session it
// is (XDG_SESSION_ID, else the user's display session), whether it sits on a seat, and whether
// it is at the screen. "At the screen" is this user's, not this session's alone: one user may have
// two sessions on the seat, and only the first one's agent runs (the instance lock is the user's),
// so that agent serves while any of its user's sessions on its seat is the active one. Followed
// through every session's PropertiesChanged signal and logind's SessionRemoved (a session that
// goes away is no longer at the screen, even when logind never said Active=false first). Linux
// only.
#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rq {

// Starts following the session: its Active property now, and from then on `alCambiar` (on the
// main thread) with each change. Nothing when there is no logind on the system bus, the session
// cannot be found, or it sits on no seat (a remote session): then the agent takes no part. The
// watcher lives as a child of `padre`.
std::optional<bool> seguirSesionLogind(const std::optional<std::string>& idSesion,
                                       std::function<void(bool activa)> alCambiar, QObject* padre);

class SesionLogind final : public QObject {
  Q_OBJECT

 public:
  SesionLogind(QString ruta, QString asiento, std::function<void(bool)> alCambiar, QObject* padre);
  // Whether a session of this user on this seat is the active one, as last found.
  bool activa() const { return activa_; }
  // Whether user `uid` has a session on this seat, asked now; nothing when logind does not say.
  std::optional<bool> usuarioDelAsiento(unsigned uid) const;

 private slots:
  void cambiaron(const QString& interfaz, const QVariantMap& cambiadas, const QStringList& invalidadas);
  void quitada(const QString& id, const QDBusObjectPath& ruta);

 private:
  // Whether a session of this user on this seat is the active one, asked now (this session's own
  // state when logind does not list its sessions).
  bool delUsuarioActiva() const;
  // The object paths of the sessions on this seat of user `uid`; nothing when logind does not say.
  std::optional<std::vector<QString>> sesionesEnElAsiento(unsigned uid) const;
  void revisar();

  QString ruta_;
  QString asiento_;
  bool activa_;
  std::function<void(bool)> alCambiar_;
};

}  // namespace rq
