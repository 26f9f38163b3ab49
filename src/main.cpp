/*
 * Installs the signal handlers before parsing the command line, then either answers a help or
 * version request, returning 1 if printing fails, or returns what convert gives.
 */
#include "cleanup.h"
#include "cmdline.h"
#include "convert.h"

int main(int argc, char *argv[]) {
    quorbel::installsignalhandlers();
    quorbel::commandline cl;
    if (!quorbel::parsecommandline(argc, argv, cl))
        quorbel::usage();
    switch (cl.asked) {
    case quorbel::request::help:
        return quorbel::printhelp() ? 0 : 1;
    case quorbel::request::version:
        return quorbel::printversion() ? 0 : 1;
    case quorbel::request::convert:
        break;
    }
    return quorbel::convert(cl.input, cl.output, cl.opts);
}
