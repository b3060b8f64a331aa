/* A user32.dll that the input lock can load but not bind: it has no BlockInput. Loaded in place
   of the system's by WINEDLLOVERRIDES=user32=n in input_lock_wine.py. */
__declspec(dllexport) int NotBlockInput(int block) { return block; }
