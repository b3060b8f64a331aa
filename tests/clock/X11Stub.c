/* A libX11.so.6 that the input lock can load but not bind: it has the functions the lock looks
 * up before XGrabKeyboard and nothing after. Never called. */
void* XOpenDisplay(const char* name) { (void)name; return 0; }
int XCloseDisplay(void* display) { (void)display; return 0; }
unsigned long XDefaultRootWindow(void* display) { (void)display; return 0; }
