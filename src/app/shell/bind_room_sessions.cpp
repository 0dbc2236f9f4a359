// Bound methods of room sessions: entering, leaving, expelling and the
// session's status.
#include "app/shell/method_table.h"

namespace velmoriad::app {

void bindRoomSessionMethods(MethodTable& table) {
  table.bind("CrearMundo", &App::CrearMundo);
  table.bind("UnirseAMundo", &App::UnirseAMundo);
  table.bind("EntrarSalaPermanente", &App::EntrarSalaPermanente);
  table.bind("Desconectar", &App::Desconectar);
  table.bind("ExpulsarCliente", &App::ExpulsarCliente);
  table.bind("ObtenerEstadoSesion", &App::ObtenerEstadoSesion);
}

}  // namespace velmoriad::app
