/* Asks an X11 window to close the way a window manager does when the player uses the title
 * bar's close control: a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. Wine turns it
 * into the window's WM_CLOSE; GLFW into its close request. The test displays run no window
 * manager, so the tests send it themselves.
 *
 * Usage: close_request WINDOW_ID   (the display from DISPLAY)
 *
 * libX11 is loaded at run time, with the few declarations needed written here, so that this
 * builds where only the library is installed, not its headers. */

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct Display Display;
typedef unsigned long Window;
typedef unsigned long Atom;

typedef struct {
  int type;
  unsigned long serial;
  int send_event;
  Display* display;
  Window window;
  Atom message_type;
  int format;
  union {
    char b[20];
    short s[10];
    long l[5];
  } data;
} XClientMessageEvent;

typedef union {
  int type;
  XClientMessageEvent xclient;
  long pad[24];
} XEvent;

enum { ClientMessage = 33, CurrentTime = 0 };

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: close_request WINDOW_ID\n");
    return 2;
  }
  Window window = strtoul(argv[1], NULL, 0);
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  if (!x11) {
    fprintf(stderr, "close_request: %s\n", dlerror());
    return 1;
  }
  Display* (*openDisplay)(const char*) = (Display * (*)(const char*)) dlsym(x11, "XOpenDisplay");
  Atom (*internAtom)(Display*, const char*, int) =
      (Atom(*)(Display*, const char*, int))dlsym(x11, "XInternAtom");
  int (*sendEvent)(Display*, Window, int, long, XEvent*) =
      (int (*)(Display*, Window, int, long, XEvent*))dlsym(x11, "XSendEvent");
  int (*sync)(Display*, int) = (int (*)(Display*, int))dlsym(x11, "XSync");
  int (*closeDisplay)(Display*) = (int (*)(Display*))dlsym(x11, "XCloseDisplay");
  if (!openDisplay || !internAtom || !sendEvent || !sync || !closeDisplay) {
    fprintf(stderr, "close_request: libX11 lacks a function\n");
    return 1;
  }
  Display* display = openDisplay(NULL);
  if (!display) {
    fprintf(stderr, "close_request: cannot open the display\n");
    return 1;
  }
  XEvent event = {0};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = internAtom(display, "WM_PROTOCOLS", 0);
  event.xclient.format = 32;
  event.xclient.data.l[0] = (long)internAtom(display, "WM_DELETE_WINDOW", 0);
  event.xclient.data.l[1] = CurrentTime;
  int sent = sendEvent(display, window, 0, 0, &event);
  sync(display, 0);
  closeDisplay(display);
  return sent ? 0 : 1;
}
