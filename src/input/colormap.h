// Colormap depth: TIFF prescribes 16-bit colormap values, but some files
// hold 8-bit ones. The expansion stores one byte per colour, so 16-bit
// tables are rescaled to 0..255 in place first.
#ifndef QUORBEL_COLORMAP_H
#define QUORBEL_COLORMAP_H

#include <cstdint>

namespace quorbel {

// How the 8-bit warning is written: bare, as a run of one file writes it;
// after `name` (the file's, and its page where not the first), as a run
// of many writes it; or not at all, once the file has had it.
struct colormapwarning {
    const char *name = nullptr;
    bool off = false;
};

// 16 when any of the 3 << bitspersample values exceeds 255; otherwise
// writes the 8-bit warning on standard error, as `how` says, and gives 8.
int probecolormap(uint16_t bitspersample, const uint16_t *red, const uint16_t *green,
                  const uint16_t *blue, colormapwarning how = {});

// Replaces every entry v of the three tables by v / 257, truncated.
void narrowcolormap(uint16_t bitspersample, uint16_t *red, uint16_t *green, uint16_t *blue);

// The depth step: inspects when colormapbits is -1 (and stores the answer),
// rescales when it is 16, leaves the tables alone for any other value.
void settlecolormap(int &colormapbits, uint16_t bitspersample, uint16_t *red, uint16_t *green,
                    uint16_t *blue, colormapwarning how = {});

}  // namespace quorbel

#endif
