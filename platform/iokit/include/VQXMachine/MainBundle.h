/* Lets a test choose the main bundle: CFBundleGetMainBundle then answers
 * for the given executable path as if the process ran from it (the
 * application around its Contents/MacOS folder, else the path's folder).
 * NULL goes back to the running executable. Objects returned before stay
 * valid. Not part of the real platform's interface. */
#ifndef VQXMACHINE_MAINBUNDLE_H
#define VQXMACHINE_MAINBUNDLE_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

void VQXSetMainExecutablePath(const char* path);

CF_EXTERN_C_END

#endif
