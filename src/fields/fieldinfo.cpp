/*
 * Hooks a table of field definitions into libtiff's tag extender, which the library calls for each
 * handle it sets up. The extender installed earlier is kept and called after the table is merged,
 * so its fields stay known too.
 */
#include "fieldinfo.h"

#include <mutex>

namespace quorbel {

namespace {

// Arrays with a count (readcount -1: a 16-bit count), as the GeoTIFF
// specification and GDAL define them.
char pixelscale[] = "ModelPixelScale", tiepoint[] = "ModelTiepoint",
     transformation[] = "ModelTransformation", keys[] = "GeoKeyDirectory",
     doubles[] = "GeoDoubleParams", texts[] = "GeoAsciiParams", metadata[] = "GDAL_METADATA",
     nodata[] = "GDAL_NODATA", rpc[] = "RPCCoefficient";

// The last number before the name says whether callers pass a count: 1 for the numeric arrays, 0
// for text, which ends at its null.
const TIFFFieldInfo extrafields[] = {
    {tag_modelpixelscale, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, pixelscale},
    {tag_modeltiepoint, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, tiepoint},
    {tag_modeltransformation, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, transformation},
    {tag_geokeydirectory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, keys},
    {tag_geodoubleparams, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, doubles},
    {tag_geoasciiparams, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, texts},
    {tag_gdalmetadata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, metadata},
    {tag_gdalnodata, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, nodata},
    {tag_rpccoefficients, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, rpc},
};

TIFFExtendProc previous = nullptr;

void extend(TIFF *tif) {
    TIFFMergeFieldInfo(tif, extrafields, sizeof extrafields / sizeof extrafields[0]);
    if (previous)
        previous(tif);
}

}  // namespace

void registerfields() {
    // A second registration would get extend back as the previous extender, and extend would then
    // call itself without end.
    static std::once_flag once;
    std::call_once(once, [] { previous = TIFFSetTagExtender(extend); });
}

}  // namespace quorbel
