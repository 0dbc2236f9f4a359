// Bound methods of the client core: information and server selection.
#include "app/shell/method_table.h"

namespace velmoriad::app {

void bindClientCoreMethods(MethodTable& table) {
  table.bind("ObtenerInfo", &App::ObtenerInfo);
  table.bind("CambiarServidor", &App::CambiarServidor);
}

}  // namespace velmoriad::app
