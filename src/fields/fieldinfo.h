// Definitions of the fields libtiff does not know itself: the GeoTIFF
// fields, which the tool carries, and GDAL's metadata and nodata fields,
// which it reads. Known to the library, they are read without a warning
// for each and can be written.
#ifndef QUORBEL_FIELDINFO_H
#define QUORBEL_FIELDINFO_H

#include <tiffio.h>

namespace quorbel {

constexpr uint32_t tag_modelpixelscale = 33550;
constexpr uint32_t tag_modeltiepoint = 33922;
constexpr uint32_t tag_modeltransformation = 34264;
constexpr uint32_t tag_geokeydirectory = 34735;
constexpr uint32_t tag_geodoubleparams = 34736;
constexpr uint32_t tag_geoasciiparams = 34737;
constexpr uint32_t tag_gdalmetadata = 42112;
constexpr uint32_t tag_gdalnodata = 42113;
constexpr uint32_t tag_rpccoefficients = 50844;  // a satellite image's rational polynomials

// Makes every handle opened from now on know the fields; once per process,
// before the first open.
void registerfields();

}  // namespace quorbel

#endif
