/*
 * Relies on stat, and lets a name through when that fails, so that only directories are reported.
 */
#include "notdirectory.h"

#include <sys/stat.h>

#include <cstring>

#include "messages.h"

namespace quorbel {

bool notadirectory(const char *name) {
    struct stat st;
    if (std::strcmp(name, "-") == 0 || ::stat(name, &st) != 0 || !S_ISDIR(st.st_mode))
        return true;
    return report(name, msg_directory);
}

}  // namespace quorbel
