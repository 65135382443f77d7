// The numbers of the Win32 agent's resources (recursos_win.rc.in), shared by the resource script
// and the code that loads them.
#pragma once

// The application's icon: the drop, first in the file so Explorer shows it for the .exe.
#define RQ_ICONO_APLICACION 1
// The four state symbols of the notification-area icon, one .ico each, made at build time from
// iconos/*.svg.
#define RQ_ICONO_GOTA 101
#define RQ_ICONO_LEYENDO 102
#define RQ_ICONO_LISTA 103
#define RQ_ICONO_ALERTA 104
