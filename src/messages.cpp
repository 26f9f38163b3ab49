/*
 * Takes the errno as a value, so callers can save it before later calls change it.
 */
#include "messages.h"

#include <cstring>

namespace quorbel {

bool reporterror(const char *name, const char *format, int err) {
    std::fprintf(stderr, format, name, std::strerror(err));
    return false;
}

}  // namespace quorbel
