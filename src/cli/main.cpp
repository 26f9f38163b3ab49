#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "batch.h"
#include "cleanup.h"
#include "cmdline.h"
#include "convert.h"
#include "messages.h"

namespace {

// The help and the version on standard output; a full or closed standard
// output is an output fault.
int printed(bool ok) {
    if (ok)
        return quorbel::status_ok;
    quorbel::reporterror("standard output", quorbel::msg_system, errno);
    return quorbel::status_badoutput;
}

int run(int argc, char *argv[]) {
    quorbel::commandline cl;
    if (!quorbel::parsecommandline(argc, argv, cl))
        quorbel::usage(cl.misuse);
    switch (cl.asked) {
    case quorbel::request::help:
        return printed(quorbel::printhelp());
    case quorbel::request::version:
        return printed(quorbel::printversion());
    case quorbel::request::convert:
        break;
    }
    if (cl.directory)
        return quorbel::convertbatch(cl.directory, cl.inputs, cl.opts);
    return quorbel::convert(cl.input, cl.output, cl.opts);
}

// What no part of the run caught: a message, if one can still be made,
// and a failure. By now every file the run made is gone.
int unexpected(const char *what) {
    try {
        quorbel::emit(std::string("quorbel: ") + what + "\n");
    } catch (...) {
    }
    return quorbel::status_badinput;
}

// A closed standard stream is kept closed in effect: /dev/null opened the
// wrong way round takes its number, so that no file the run opens gets it
// (messages must never land in the output) and its writes still fail.
void holdstandardstreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
}

// Where the language gives up (an exception that cannot even be made for
// want of memory, say): the run still ends as a failure, with nothing of
// it left, rather than in an abort.
[[noreturn]] void onterminate() {
    quorbel::blocksignals();
    quorbel::removearmed();
    quorbel::emitlast(quorbel::msg_cannotgoon);
    std::_Exit(quorbel::status_badinput);
}

}  // namespace

int main(int argc, char *argv[]) {
    holdstandardstreams();
    std::set_terminate(onterminate);
    quorbel::installsignalhandlers();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return unexpected("Not enough memory.");
    } catch (const std::exception &e) {
        return unexpected(e.what());
    } catch (...) {
        return unexpected("Unexpected failure.");
    }
}
