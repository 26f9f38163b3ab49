// The bands the image is made in, and the threads that make them.
#ifndef QUORBEL_BANDS_H
#define QUORBEL_BANDS_H

#include <tiffio.h>

#include "plan.h"

namespace quorbel {

// Sets the plan's bands: whole strips, about 1 MiB of output each, and
// never more than 1024 strips of all planes, so that even an image of
// tiny strips is spread over the threads.
void choosebands(outputplan &plan);

// Sets the plan's threads and bands in flight, and its memory: as many
// threads as asked, no more than there are bands, fewer where the memory
// would pass the limit. Unasked, as many as the CPUs; but uncompressed
// output is bound by the one thread that writes, and more than two
// workers only contend with it for the memory and the page cache.
void choosethreads(TIFF *in, const settings &opts, outputplan &plan);

// The number of CPUs this process may run on.
unsigned availablecpus();

// The threads -j asks for, or without it the CPUs this process may use.
unsigned askedthreads(const settings &opts);

}  // namespace quorbel

#endif
