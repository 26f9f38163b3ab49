#include "messages.h"

#include <cstdio>

namespace quorbel {

bool report(const char *name, const char *format) {
    std::fprintf(stderr, format, name);
    return false;
}

}  // namespace quorbel
