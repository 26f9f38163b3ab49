// Refusing a directory given as the input, before anything opens it: the
// library would only say that it cannot read a TIFF header.
#ifndef QUORBEL_NOTDIRECTORY_H
#define QUORBEL_NOTDIRECTORY_H

namespace quorbel {

// False, after saying so, when `name` is a directory (through links); true
// otherwise, leaving a missing or unreadable name to the open that follows.
// "-" is standard input, which the spool checks on its own.
bool notadirectory(const char *name);

}  // namespace quorbel

#endif
