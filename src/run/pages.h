// The pages of a run. Without -a, the input's first image is the one page,
// and a warning names the pages after it that are left out; with -a, every directory of the main
// chain that is neither a reduced-resolution image nor a mask (NewSubfileType bit 0 or 2) is a
// page, in order. A palette page is expanded; any other page is copied
// unchanged. Every page is found, checked and planned before the output
// exists, so a page that cannot be converted refuses the run with nothing
// written; then the pages are written one after the other, each with its
// own plan and pipeline, so memory stays that of the largest page.
#ifndef QUORBEL_PAGES_H
#define QUORBEL_PAGES_H

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "infile.h"
#include "levels.h"
#include "outfile.h"
#include "pagecopy.h"
#include "plan.h"
#include "settings.h"

namespace quorbel {

struct page {
    tdir_t directory = 0;     // in the input's chain, from 0
    std::string name;         // what messages call it: the input, then "input, page N"
    uint64_t fieldbytes = 0;  // what its directory's fields take
    bool expand = true;       // a palette page; otherwise copied
    outputplan plan;          // an expanded page's
    overviewplan overviews;   // an expanded page's, with tiled output
    copyplan copy;            // a copied page's
    uint64_t needed = 0;      // an expanded page's memory, its most costly image's
};

struct pagerun {
    TIFF *in;
    infile *file;
    const char *inname;
    const char *outname;
    const settings *opts;
    bool many = false;  // one file of a run of many (-d), whose messages all name it
};

// Finds the pages, `firstfieldbytes` being what the first directory's
// fields take, reading the chain of directories once (infile), and checks
// that each palette page is one the tool can expand. With -a, at least one page must be a palette
// page. Without -a, pages after the first are counted and warned of. Gives status_ok, or
// status_badinput after a message.
int findpages(const pagerun &run, uint64_t firstfieldbytes, std::vector<page> &pages);

// The most bytes `pages`, planned, can take in the output together: each
// expanded page's image with its mask and every overview level, at its own
// padded size, and each copied page's blocks. The output is BigTIFF when
// this reaches 4 GiB (needsbigtiff).
uint64_t worstpages(const std::vector<page> &pages);

// What writing `pages`, planned, takes at most at any one time, the pages
// being written one after the other: the most threads of any image, and
// the most memory of any page.
void pagesneeds(const std::vector<page> &pages, unsigned &threads, uint64_t &memory);

// Plans every page, and whether the output must be BigTIFF for all of
// them together. Gives status_ok, or the status of the side at fault after
// a message.
int planpages(const pagerun &run, std::vector<page> &pages, bool &bigtiff);

// Writes the pages into `out`, a directory each; with -a, PageNumber is
// rewritten to the page's place among them. Gives status_ok, status_badinput or
// status_badoutput.
int writepages(const pagerun &run, std::vector<page> &pages, TIFF *out, outfile &target);

}  // namespace quorbel

#endif
