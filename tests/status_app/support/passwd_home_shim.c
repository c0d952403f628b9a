/* Loaded into the status application under test (LD_PRELOAD): the account
 * entries it looks up carry the test's home folder, so the program's files
 * land in the test's folder and not in the real user's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pwd.h>
#include <stdlib.h>

struct passwd* getpwuid(uid_t uid)
{
    static struct passwd entry;
    struct passwd* (*real)(uid_t) = (struct passwd * (*)(uid_t)) dlsym(RTLD_NEXT, "getpwuid");
    struct passwd* found = real != NULL ? real(uid) : NULL;
    const char* home = getenv("VQX_TEST_PASSWD_HOME");
    if (found == NULL || home == NULL)
        return found;
    entry = *found;
    entry.pw_dir = (char*)home;
    return &entry;
}
