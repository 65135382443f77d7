// A program of another local user: python3 run through setpriv as uid and gid 4242 with no
// supplementary groups. Only root can do that; tests skip elsewhere.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace rq::prueba {

constexpr uid_t uidAjeno = 4242;

inline bool puedeSerOtroUsuario() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/python3", X_OK) == 0;
}

// Runs `codigo` (Python, without single quotes) as the other user; its standard output is read
// line by line. A program whose first line is its pid (print(os.getpid())) is ended on
// destruction; any other is waited for.
class ProgramaAjeno {
 public:
  explicit ProgramaAjeno(const std::string& codigo) {
    const std::string orden = "exec /usr/bin/setpriv --reuid=" + std::to_string(uidAjeno) + " --regid=" +
                              std::to_string(uidAjeno) + " --clear-groups /usr/bin/python3 -c '" + codigo + "'";
    salida_ = ::popen(orden.c_str(), "r");
  }
  ~ProgramaAjeno() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (salida_) ::pclose(salida_);
  }
  ProgramaAjeno(const ProgramaAjeno&) = delete;
  ProgramaAjeno& operator=(const ProgramaAjeno&) = delete;

  // The next line of its output, without the line end; empty at the end.
  std::string linea() {
    std::string texto;
    if (!salida_) return texto;
    for (int c; (c = std::fgetc(salida_)) != EOF && c != '\n';) texto += static_cast<char>(c);
    return texto;
  }
  // Reads the first line as the program's pid, to be ended on destruction.
  pid_t leerPid() {
    pid_ = static_cast<pid_t>(std::stol("0" + linea()));
    return pid_;
  }

 private:
  std::FILE* salida_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace rq::prueba
