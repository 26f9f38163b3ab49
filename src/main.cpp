#include "cleanup.h"
#include "cmdline.h"
#include "convert.h"

int main(int argc, char *argv[]) {
    quorbel::installsignalhandlers();
    quorbel::commandline cl;
    if (!quorbel::parsecommandline(argc, argv, cl))
        quorbel::usage();
    return quorbel::convert(cl.input, cl.output, cl.opts);
}
