// The launcher's entry. A windowed program on Windows: it has no console, and what it writes to
// standard output or error reaches no player.

#include "launcher/gui/start_window.h"
#include "toolkit/app.h"

int main() {
  launcher::StartGUI();
  // Downloads, the integrity monitor and the game watchers are never joined: leave at once,
  // without destructors they might still be using.
  toolkit::exitProcess(0);
}
