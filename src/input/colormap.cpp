/*
 * Decides whether a colormap's values are 8-bit or 16-bit and brings 16-bit ones into a byte's
 * range in place, the probe's answer choosing whether the narrowing runs.
 */
#include "colormap.h"

#include <string>

#include "messages.h"

namespace quorbel {

int probecolormap(uint16_t bitspersample, const uint16_t *red, const uint16_t *green,
                  const uint16_t *blue, colormapwarning how) {
    const uint32_t n = uint32_t{1} << bitspersample;
    // One value of 256 or more settles it; a table of all zeros counts as 8-bit.
    for (uint32_t i = 0; i < n; i++)
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255)
            return 16;
    if (!how.off)
        emit(how.name ? std::string(how.name) + ": " + msg_eightbitcolormap
                      : std::string(msg_eightbitcolormap),
             true);
    return 8;
}

void narrowcolormap(uint16_t bitspersample, uint16_t *red, uint16_t *green, uint16_t *blue) {
    const uint32_t n = uint32_t{1} << bitspersample;
    for (uint32_t i = 0; i < n; i++) {
        // 65535 / 257 is 255 and 256 / 257 is 0; a second pass would turn every entry into 0.
        red[i] = static_cast<uint16_t>(red[i] / 257);
        green[i] = static_cast<uint16_t>(green[i] / 257);
        blue[i] = static_cast<uint16_t>(blue[i] / 257);
    }
}

void settlecolormap(int &colormapbits, uint16_t bitspersample, uint16_t *red, uint16_t *green,
                    uint16_t *blue, colormapwarning how) {
    // The answer stays with the caller, so a later call neither probes nor warns again; a stored
    // 16 still narrows, so each set of tables must come here only once.
    if (colormapbits == -1)
        colormapbits = probecolormap(bitspersample, red, green, blue, how);
    if (colormapbits == 16)
        narrowcolormap(bitspersample, red, green, blue);
}

}  // namespace quorbel
